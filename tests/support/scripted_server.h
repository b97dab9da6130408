#pragma once
// A scripted HTTP server on 127.0.0.1 for tests. It records the exact bytes of
// every request and answers each by script: any status, headers and framing,
// a delay, pauses inside the body, or a cut-off. Like a scoped server, it
// fails the test on an unexpected request and, when it goes away, on an
// expected one that never came.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct ScriptedResponse {
  // The exact bytes sent back (status line, headers, body).
  std::string raw;
  // Wait before sending anything.
  std::chrono::milliseconds delay{0};
  // Send `raw` in pieces of this size with `pause` between them (0: at once).
  std::size_t pieceSize = 0;
  std::chrono::milliseconds pause{0};
  // Send only the first `cutAfter` bytes of `raw`, then close.
  std::size_t cutAfter = static_cast<std::size_t>(-1);
  // Close the connection after the response (always true for a cut-off).
  bool close = true;
  // Close it with a reset (RST) rather than in order.
  bool reset = false;
  // Sent before `raw`, a byte at a time as TCP urgent (out-of-band) data,
  // `pause` apart and `pause` before `raw`.
  std::string urgent{};
  // Bytes sent after the response, once the test calls SendLateBytes(): a
  // server that says more than its answer, after the client has read it.
  std::string late{};
  // Answer only once this many requests in all have arrived on the
  // connection (this one included): a client that sends requests ahead of
  // the answers gets it at once, one that waits for each answer never does;
  // after 10 s the test fails and the connection ends unanswered.
  std::size_t afterRequests = 0;
  // Likewise, counting the requests of every connection the server has
  // taken so far: a barrier for clients that ask on several at once.
  std::size_t afterRequestsInAll = 0;
  // After `raw`, this many blanks more, made as they are sent: a body larger
  // than the test could hold. Sending stops when the client goes away.
  std::uint64_t blanks = 0;
  // Answer only once the test has released this name (Release): an answer
  // held for as long as the test needs, whatever the client does meanwhile.
  // Empty: not held.
  std::string heldUntil{};

  // 200 with Content-Length and the Content-Type given (none when empty).
  static ScriptedResponse Ok(std::string body, std::string contentType = "text/html");
  // A status with a short body and Content-Length.
  static ScriptedResponse Status(int code, std::string reason, std::string body = "");
  // 200 with chunked framing, one chunk per piece.
  static ScriptedResponse Chunked(const std::vector<std::string>& pieces,
                                  std::string contentType = "text/html");
  // 200 with Content-Length and no "Connection: close"; the connection
  // stays open for the next request.
  static ScriptedResponse KeepAlive(std::string body, std::string contentType = "text/html");
  // 200 with no length: the body ends with the connection.
  static ScriptedResponse UntilClose(std::string body, std::string contentType = "text/html");
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;

  // Requests whose target (path and query, as sent) equals `target` get
  // `response`; `times` such requests must come before the server goes away,
  // and one more fails the test (so times 0 forbids the target). Several
  // Expects for one target answer in turn; an Allow takes what they leave.
  void Expect(const std::string& target, ScriptedResponse response, int times = 1);
  // Like Expect, but any number of requests (zero included) is fine.
  void Allow(const std::string& target, ScriptedResponse response);

  // Exact bytes of each request received, in order of arrival.
  std::vector<std::string> Requests() const;
  // Connections accepted so far.
  std::size_t Connections() const;
  // The request targets, in order of arrival.
  std::vector<std::string> Targets() const;
  // Waits until `count` requests have arrived or the time has passed.
  bool WaitForRequests(std::size_t count, std::chrono::milliseconds limit) const;

  // Lets the responses' late bytes go out; true once a connection has sent
  // them (and the next request may go), false if none has within `limit`.
  bool SendLateBytes(std::chrono::milliseconds limit);

  // Lets every answer held until `name` go, now and from now on.
  void Release(const std::string& name);

  // Stops checking for missing expected requests (for tests that end early).
  void ForgetExpectations();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
