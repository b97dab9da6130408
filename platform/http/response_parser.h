#pragma once
// Incremental HTTP/1.x response parser. It takes the bytes in whatever slices
// the connection delivers them and hands out the head once and the body piece
// by piece. Interim (1xx) responses are skipped. Every protocol fault raises
// http::Error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_client.h"

namespace http {

class ResponseListener {
 public:
  virtual ~ResponseListener() = default;
  // The final (non-1xx) head, before any body byte. May throw to stop.
  virtual void OnHead(const ResponseHead& head) = 0;
  virtual void OnBody(const char* data, std::size_t size) = 0;
};

class ResponseParser {
 public:
  // Status line and headers together, interim responses included, may not
  // exceed this; likewise a chunk-size line and the trailers.
  static constexpr std::size_t kMaxHeadBytes = 64 * 1024;

  explicit ResponseParser(ResponseListener& listener) : listener_(listener) {}

  // Consumes bytes of the response and returns how many belong to it: bytes
  // after the end of the response are left (on a pipelined connection they
  // begin the next answer).
  std::size_t Feed(const char* data, std::size_t size);
  std::size_t Feed(std::string_view data) { return Feed(data.data(), data.size()); }
  // The connection has ended: raises http::Error unless the response is
  // complete (a body without a length ends here).
  void Finish();
  // The response is complete; nothing more needs to be read.
  bool Done() const { return state_ == State::kDone; }
  // The response answers a CONNECT: a 2xx head ends it, whatever length it
  // declares, and the tunnel's bytes follow.
  void AnswersConnect() { answersConnect_ = true; }
  // Bytes arrived after the end of the response.
  bool BytesAfterEnd() const { return bytesAfterEnd_; }
  // The response is complete and the connection may carry another request:
  // HTTP/1.1, a body with its own length, not both Transfer-Encoding and
  // Content-Length, no "Connection: close", and nothing received beyond the
  // response's end.
  bool KeepsConnection() const;
  // The same, whatever arrived beyond the response's end: with requests sent
  // ahead, those bytes are the next answer's.
  bool KeepsConnectionForNext() const { return state_ == State::kDone && keepAlive_; }

 private:
  enum class State {
    kStatusLine,
    kHeaderLine,
    kFixedBody,
    kBodyUntilClose,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailerLine,
    kDone,
  };

  // Collects one line into line_; true when a whole line is there.
  bool TakeLine(const char*& data, const char* end, std::size_t limit, const char* what);
  void OnStatusLine();
  void OnHeaderLine();
  void OnHeadComplete();
  void OnChunkSizeLine();

  ResponseListener& listener_;
  State state_ = State::kStatusLine;
  ResponseHead head_;
  std::string line_;
  std::size_t headBytes_ = 0;
  std::size_t trailerBytes_ = 0;
  std::uint64_t remaining_ = 0;
  bool keepAlive_ = false;
  bool bytesAfterEnd_ = false;
  bool answersConnect_ = false;
};

}  // namespace http
