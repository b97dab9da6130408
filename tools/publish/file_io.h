#pragma once
// File descriptors and the read and write loops the publishing steps share:
// every failure becomes an exception naming the file and the system's reason.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tools::publishing {

constexpr std::size_t kChunk = 65536;

[[noreturn]] void ThrowErrno(const std::string& context);

std::string Quoted(const std::string& text);

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Closing can report a late write error, so it is checked where data was written.
  int Close();
  // Hands the descriptor over to a new owner.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view bytes, const std::string& context);

// Reads up to `size` bytes; 0 at the end.
std::size_t ReadSome(int fd, char* buffer, std::size_t size, const std::string& context);

std::string ReadRest(int fd, const std::string& context);

}  // namespace tools::publishing
