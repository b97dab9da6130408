// Without named mutexes, an exclusive flock on a lock file named after the
// mutex holds the name. The lock goes with the process: the system drops it
// when the process ends, however it ends, and the descriptor is close-on-exec
// so programs started at exit do not keep it alive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include <optional>

#include "platform/os/single_instance.h"
#include "platform/os/unicode.h"

extern char** environ;

namespace os {
namespace {

// Never read and never closed: the lock must stay ours until the process ends.
int InstanceLock = -1;

// The write end of the pipe whose other end a successor watches: closed by
// the system when this process ends, however it ends.
int EndWriter = -1;

// The descriptors a successor gets them under.
constexpr int kSuccessorLockFd = 3;
constexpr int kSuccessorEndFd = 4;

std::optional<int> Descriptor(std::u16string_view text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int value = 0;
  for (const char16_t c : text) {
    if (c < u'0' || c > u'9') return std::nullopt;
    value = value * 10 + (c - u'0');
  }
  return value;
}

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

std::string StartSuccessor(std::u16string_view program, const std::vector<std::u16string>& leading,
                           const std::vector<std::u16string>& trailing) {
  if (InstanceLock < 0) return "this process holds no single-instance lock to hand over";
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  // Above the numbers the successor gets them under, so that placing one
  // never overwrites the other.
  const int lock = ::fcntl(InstanceLock, F_DUPFD_CLOEXEC, 10);
  const int end = ::fcntl(ends[0], F_DUPFD_CLOEXEC, 10);
  ::close(ends[0]);
  const auto closeAll = [&] {
    if (lock >= 0) ::close(lock);
    if (end >= 0) ::close(end);
    ::close(ends[1]);
  };
  if (lock < 0 || end < 0) {
    const std::string reason = std::string("dup: ") + std::strerror(errno);
    closeAll();
    return reason;
  }
  const std::string path = Utf16ToUtf8(program);
  std::vector<std::string> arguments = {path};
  for (const auto& each : leading) arguments.push_back(Utf16ToUtf8(each));
  arguments.push_back(std::to_string(kSuccessorLockFd));
  arguments.push_back(std::to_string(kSuccessorEndFd));
  for (const auto& each : trailing) arguments.push_back(Utf16ToUtf8(each));
  std::vector<char*> argv;
  for (auto& each : arguments) argv.push_back(each.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    closeAll();
    return "cannot prepare the start";
  }
  for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, lock, kSuccessorLockFd);
  posix_spawn_file_actions_adddup2(&actions, end, kSuccessorEndFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kSuccessorEndFd + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &all);
  // Its own session: a terminal or a test harness that ends this process's
  // group does not end the swap with it.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t child = -1;
  const int result = ::posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(lock);
  ::close(end);
  if (result != 0) {
    ::close(ends[1]);
    return path + ": " + std::strerror(result);
  }
  // Not waited for: this process ends right after, and the successor
  // outlives it.
  EndWriter = ends[1];
  return std::string();
}

bool TakeOverSingleInstance(std::u16string_view lockHandle) {
  const std::optional<int> fd = Descriptor(lockHandle);
  if (!fd || *fd != kSuccessorLockFd) return false;
  // Our own lock file, open, and locked by us: a second exclusive lock
  // through the same open file succeeds only for its holder.
  struct stat st;
  struct stat named;
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (::lstat(LockFilePath().c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    return false;
  }
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) return false;
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  InstanceLock = *fd;
  return true;
}

bool WaitForStarterToEnd(std::u16string_view endHandle, int milliseconds) {
  const std::optional<int> fd = Descriptor(endHandle);
  if (!fd || *fd != kSuccessorEndFd) return false;
  ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd watch{*fd, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Nothing is ever written: the end of the file is the starter's end.
    char byte;
    const ssize_t got = ::read(*fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) {
      ::close(*fd);
      return true;
    }
    if (got < 0) return false;
  }
}

}  // namespace os
