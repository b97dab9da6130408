#pragma once
// One HTTP/1.1 GET per request over a TCP connection of its own, inside TLS
// for https URLs. Every failure raises http::Error, whose text is for
// developers only.
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace http {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// Receives the body as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void Write(const char* data, std::size_t size) = 0;
};

class Client {
 public:
  // Milliseconds. Connect: the wait for the TCP connection (name resolution
  // not counted) and, for https, again the whole TLS handshake. Read: each
  // wait for incoming data, not the whole body.
  int ConnectTimeout = 0;  // 0: the system's own limit
  int ReadTimeout = 0;     // 0: wait for ever

  // The body decoded to text by the Content-Type charset (see charset rules).
  std::u16string GetText(std::u16string_view url);
  // The body unchanged.
  std::string GetBytes(std::u16string_view url);
  void GetToSink(std::u16string_view url, BodySink& sink);
};

}  // namespace http
