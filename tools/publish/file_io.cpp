/*
 * Descriptor owns one file descriptor and closes it on destruction; the read and write loops retry
 * on EINTR and turn any other failure into ThrowErrno's exception of context plus strerror.
 */
#include "tools/publish/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tools::publishing {

void ThrowErrno(const std::string& context) { throw std::runtime_error(context + ": " + std::strerror(errno)); }

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// fd_ is set to -1 before closing, so the destructor never closes it a second time.
int Descriptor::Close() { return ::close(std::exchange(fd_, -1)); }

void WriteAll(int fd, std::string_view bytes, const std::string& context) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowErrno(context);
    }
    // A short write drops only what was written, and the loop sends the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::size_t ReadSome(int fd, char* buffer, std::size_t size, const std::string& context) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) ThrowErrno(context);
  }
}

std::string ReadRest(int fd, const std::string& context) {
  std::string out;
  char buffer[kChunk];
  while (const std::size_t got = ReadSome(fd, buffer, sizeof buffer, context)) out.append(buffer, got);
  return out;
}

}  // namespace tools::publishing
