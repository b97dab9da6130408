// Without named mutexes, an exclusive flock on a lock file named after the
// mutex holds the name. The lock goes with the process: the system drops it
// when the process ends, however it ends, and the descriptor is close-on-exec
// so programs started at exit do not keep it alive.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os/single_instance.h"
#include "platform/os/unicode.h"

namespace os {
namespace {

// Never read and never closed: the lock must stay ours until the process ends.
int InstanceLock = -1;

// A folder where nobody else can plant or swap our lock file.
bool PrivateFolder(const char* path) {
  struct stat st;
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string LockFilePath() {
  const std::string name = Utf16ToUtf8(kInstanceMutexName);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (PrivateFolder(runtime)) return std::string(runtime) + "/" + name + ".lock";
  const char* temporary = std::getenv("TMPDIR");
  std::string folder = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
  return folder + "/" + name + "-" + std::to_string(::geteuid()) + ".lock";
}

}  // namespace

bool AcquireSingleInstance() {
  const std::string path = LockFilePath();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  // In a shared temporary folder the file may be someone else's: a lock on
  // it could be held against us, so it does not count.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return true;
  }
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    return !taken;
  }
  InstanceLock = fd;
  return true;
}

}  // namespace os
