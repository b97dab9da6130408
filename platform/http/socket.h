#pragma once
// The byte stream under one request: a TCP connection per system, TLS over
// such a connection (tls.h), or an in-memory stand-in for tests.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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
  // While a deadline is set, no wait of Send or Receive goes beyond it (on
  // top of the per-wait limit); reaching it raises http::Error. The TLS
  // handshake runs under the connect time-out this way.
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // Whether anything waits to be read (bytes, the end of the connection or
  // a fault), found out without waiting and without reading it. An idle
  // kept connection must have nothing: whatever came would be taken for the
  // answer to the next request. A failed check answers true.
  virtual bool HasPendingInput() = 0;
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
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  // Always: either a slice waits or the end of the connection does.
  bool HasPendingInput() override { return true; }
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
