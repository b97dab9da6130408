#pragma once
// One HTTP/1.1 GET per request over a TCP connection of its own, inside TLS
// for https URLs. Get returns how the request ended, with the reason of a
// failure; the other calls raise http::Error instead. The texts are for
// developers and the run log only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/proxy.h"

namespace http {

class Transport;
struct Timeouts;

// What kind of failure ended a request.
enum class Failure {
  None,
  BadUrl,    // not an http or https URL with a host, or a header that cannot be sent: nothing was sent
  Connect,   // name resolution, the TCP connection or the TLS handshake failed
  TimedOut,  // no data (or no room to send) within the read time-out
  Status,    // a status outside 2xx
  CutOff,    // the connection ended before the body did
  Receive,   // the connection failed or the response broke the protocol
  Sink,      // the body could not be stored
  GivenUp,   // the caller gave the request up before its answer was read (Pipeline)
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& what, Failure kind = Failure::Receive)
      : std::runtime_error(what), kind_(kind) {}
  Failure kind() const { return kind_; }

 private:
  Failure kind_;
};

// How one request ended.
struct Result {
  Failure failure = Failure::None;
  // The response status; 0 when no status line arrived.
  int status = 0;
  // Body bytes received (and handed to the sink).
  std::uint64_t bytes = 0;
  // A byte of the answer arrived (Client::Get): false for a request that got
  // no answer at all, whether it could not connect, timed out waiting or
  // found the connection closed.
  bool answered = false;
  // Why it failed, naming the request; empty on success.
  std::string error;
  // The response's Content-Type, for decoding a text body.
  std::string contentType;
  // The way the request took, for the log: "direct" or "proxy host:port",
  // and where that came from ("none" without proxy settings).
  std::string route = "direct";
  std::string routeSource = "none";
  // The request went out on a kept connection before the answer ahead of
  // it had ended (pipelined).
  bool pipelined = false;
  // How often the request was sent again because a connection ended before
  // answering it (not failures).
  int resent = 0;
  explicit operator bool() const { return failure == Failure::None; }
};

// Opens the connection of a request: TCP by default; tests hand in an
// in-memory stand-in. Called on the thread of the request.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual std::unique_ptr<Transport> Connect(const std::string& host, std::uint16_t port,
                                             const Timeouts& timeouts) = 0;
};

// A response's status line and headers.
struct ResponseHead {
  int status = 0;
  std::string reason;
  // Header names and values as received (values trimmed), in order.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive); empty when absent.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// Receives the body as it arrives.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The head of a 2xx response, before any byte of its body. May throw to
  // refuse the response (a failure of kind Sink).
  virtual void Start(const ResponseHead& head) { static_cast<void>(head); }
  virtual void Write(const char* data, std::size_t size) = 0;
};

// Keeps a body in memory, up to `limit` bytes: a body that passes the limit
// is refused as soon as it does (at once when its Content-Length says so),
// so a server cannot make the program hold more, whatever it sends. The
// refusal is a failure of kind Sink naming the limit.
class BoundedStringSink : public BodySink {
 public:
  explicit BoundedStringSink(std::uint64_t limit) : limit_(limit) {}
  void Start(const ResponseHead& head) override;
  void Write(const char* data, std::size_t size) override;
  // The body passed the limit (the request was refused for it).
  bool PassedLimit() const { return passedLimit_; }
  std::uint64_t limit() const { return limit_; }

  std::string body;

 private:
  [[noreturn]] void Refuse(const std::string& what);

  std::uint64_t limit_;
  bool passedLimit_ = false;
};

// The connection a worker keeps open between its requests (HTTP/1.1
// persistent connections): a request to the same server, over the same
// scheme and with the same time-outs, reuses it instead of connecting (and,
// for https, shaking hands) again. Not thread-safe: one per thread.
class ConnectionCache {
 public:
  ConnectionCache();
  ~ConnectionCache();
  ConnectionCache(const ConnectionCache&) = delete;
  ConnectionCache& operator=(const ConnectionCache&) = delete;
  // Closes the kept connection, if any.
  void Clear();
  bool Holding() const { return transport_ != nullptr; }

 private:
  friend class Client;
  friend class Pipeline;
  std::string key_;
  std::unique_ptr<Transport> transport_;
};

class Client {
 public:
  // Milliseconds. Connect: the wait for the TCP connection (name resolution
  // not counted) and, for https, again the whole TLS handshake. Read: each
  // wait for incoming data, not the whole body.
  int ConnectTimeout = 0;  // 0: the system's own limit
  int ReadTimeout = 0;     // 0: wait for ever
  // nullptr: a TCP connection.
  Connector* connector = nullptr;
  // nullptr: a connection of its own per request, closed after it. Else a
  // request takes the cache's connection when it leads to the same server
  // and hands it back when the response leaves it usable. A kept connection
  // with anything waiting to be read before the request (bytes nobody asked
  // for, its end) is replaced by a new one; one that the server closes or
  // resets before any byte of the answer is replaced once, and the request
  // sent again; a time-out is not retried.
  ConnectionCache* connections = nullptr;
  // Headers sent after the fixed ones (a resumed download's range); none
  // by default, so every other request keeps its exact bytes.
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  // Where the proxies of a request are found; nullptr: always direct.
  // Through a proxy, plain http goes to the proxy with the absolute URL as
  // its target and https through a CONNECT tunnel; the connect time-out
  // covers reaching the proxy and its answer to CONNECT. A proxy that cannot
  // be reached is passed for the next route its finder gives; a 407 that
  // cannot be answered fails like a refused connection.
  ProxyFinder* proxies = nullptr;
  // The system's Negotiate and NTLM, for a proxy of the system's settings
  // (Proxy::namedBySystem) that asks for them.
  SystemProxyAuthFactory systemAuth = StartSystemProxyAuth;

  // Streams a 2xx body into the sink. Never throws.
  Result Get(std::u16string_view url, BodySink& sink);

  // The body decoded to text by the Content-Type charset (see charset rules).
  std::u16string GetText(std::u16string_view url);
  // The body unchanged.
  std::string GetBytes(std::u16string_view url);
  void GetToSink(std::u16string_view url, BodySink& sink);

  // For requests sent ahead: when the request for `url` (with the extra
  // headers) would take the connections' kept connection, its exact bytes
  // on it and the route it takes (in `report`). False otherwise: another
  // server, route or time-outs, no connection kept, or a URL that cannot
  // be sent (its own request then says why).
  bool RequestOnKeptConnection(std::u16string_view url, std::string& request, Result& report) const;

 private:
  struct Report {
    int status = 0;
    bool answered = false;
    std::string route = "direct";
    std::string routeSource = "none";
  };
  std::string Fetch(std::u16string_view text, BodySink& sink, Report& report) const;
};

}  // namespace http
