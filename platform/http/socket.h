#pragma once
// The byte stream under one request: a TCP connection per system, or an
// in-memory stand-in for tests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends every byte; raises http::Error on failure.
  virtual void Send(std::string_view data) = 0;
  // Waits for incoming data and reads at most `size` bytes of it; 0 means the
  // peer has closed the connection. Raises http::Error on failure or time-out.
  virtual std::size_t Receive(char* buffer, std::size_t size) = 0;
};

struct Timeouts {
  // Milliseconds; 0 means no limit of our own.
  int connectMs = 0;  // each connection attempt
  int readMs = 0;     // each wait for incoming data, and each wait for room to send
};

// Resolves the host and tries its addresses in turn. The socket back end of
// each system implements this.
std::unique_ptr<Transport> ConnectTcp(const std::string& host, std::uint16_t port,
                                      const Timeouts& timeouts);

// Hands out the given slices one Receive at a time (a slice larger than the
// caller's buffer over several calls), then reports the end of the connection;
// keeps everything sent.
class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(std::vector<std::string> incoming) : incoming_(std::move(incoming)) {}
  void Send(std::string_view data) override { sent_.append(data); }
  std::size_t Receive(char* buffer, std::size_t size) override;
  const std::string& sent() const { return sent_; }
  // Whether every slice has been read.
  bool Drained() const { return next_ >= incoming_.size(); }

 private:
  std::vector<std::string> incoming_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::string sent_;
};

}  // namespace http
