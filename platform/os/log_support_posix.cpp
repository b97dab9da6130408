/*
 * POSIX back end for the run log's system needs. It provides a shared append that writes only to
 * regular files, a plain rename, a local timestamp with milliseconds taken from gettimeofday, and
 * the process id.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/os/files.h"
#include "platform/os/log_support.h"

namespace os {

std::optional<std::uint64_t> AppendShared(std::u16string_view path, std::string_view bytes) {
  // Neither through a link nor into a FIFO (O_NONBLOCK: no waiting for a
  // reader either).
  const int fd = ::open(NativePath(path).c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return std::nullopt;
  struct stat st;
  // O_NOFOLLOW refuses only a final link, so the open can still land on a FIFO, a device or
  // another non-regular file. Such a target gets no bytes written and the call returns nullopt.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const char* data = bytes.data();
  std::size_t left = ok ? bytes.size() : 0;
  // A short write resumes at the first unwritten byte. EINTR retries, and any other error fails
  // the whole append.
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The size is taken after the writes, so it also counts bytes that other writers appended in the
  // meantime.
  ok = ok && ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool RenameReplacing(std::u16string_view from, std::u16string_view to) {
  return ::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

std::string LocalTimestamp() {
  struct timeval now {};
  ::gettimeofday(&now, nullptr);
  struct tm local {};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.tv_usec / 1000));
  return text;
}

std::uint32_t CurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace os
