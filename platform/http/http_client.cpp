#include "platform/http/http_client.h"

#include <charconv>
#include <system_error>
#include <vector>

#include "platform/http/charset.h"
#include "platform/http/exchange.h"
#include "platform/http/response_parser.h"
#include "platform/http/socket.h"
#include "platform/http/tls.h"
#include "platform/http/url.h"

namespace http {
namespace {

class ExchangeListener : public ResponseListener {
 public:
  ExchangeListener(BodySink& sink, int& status) : sink_(sink), status_(status) {}

  void OnHead(const ResponseHead& head) override {
    status_ = head.status;
    // Redirects are not followed: only 2xx is success.
    if (head.status < 200 || head.status > 299) {
      throw Error("HTTP status " + std::to_string(head.status) +
                      (head.reason.empty() ? "" : " " + head.reason),
                  Failure::Status);
    }
    contentType_ = std::string(head.Header("Content-Type"));
    try {
      sink_.Start(head);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(std::string("response refused: ") + e.what(), Failure::Sink);
    }
  }
  void OnBody(const char* data, std::size_t size) override {
    try {
      sink_.Write(data, size);
    } catch (const Error&) {
      throw;
    } catch (const std::exception& e) {
      throw Error(std::string("cannot store the body: ") + e.what(), Failure::Sink);
    }
  }

  std::string& contentType() { return contentType_; }

 private:
  BodySink& sink_;
  int& status_;
  std::string contentType_;
};

class StringSink : public BodySink {
 public:
  void Write(const char* data, std::size_t size) override { body.append(data, size); }
  std::string body;
};

// Counts what reaches the sink, so a failure can tell how far the body came.
class CountingSink : public BodySink {
 public:
  explicit CountingSink(BodySink& inner) : inner_(inner) {}
  void Start(const ResponseHead& head) override { inner_.Start(head); }
  void Write(const char* data, std::size_t size) override {
    inner_.Write(data, size);
    bytes += size;
  }
  std::uint64_t bytes = 0;

 private:
  BodySink& inner_;
};

std::string Describe(const Url& url) {
  return std::string("GET ") + url.Scheme() + "://" + url.HostHeader() + url.target + ": ";
}

// How far one exchange came, for deciding whether to retry it or keep its
// connection.
struct ExchangeState {
  bool answered = false;  // a byte of the response has arrived
  bool keepsConnection = false;
};

std::string ExchangeWithStatus(Transport& transport, const std::string& request, BodySink& sink, int& status,
                               ExchangeState& state) {
  transport.Send(request);
  ExchangeListener listener(sink, status);
  ResponseParser parser(listener);
  // Large reads: a big body costs fewer waits and calls.
  std::vector<char> buffer(64 * 1024);
  while (!parser.Done()) {
    const std::size_t n = transport.Receive(buffer.data(), buffer.size());
    if (n == 0) {
      parser.Finish();
      break;
    }
    state.answered = true;
    parser.Feed(buffer.data(), n);
  }
  state.keepsConnection = parser.KeepsConnection();
  return std::move(listener.contentType());
}

}  // namespace

void BoundedStringSink::Refuse(const std::string& what) {
  passedLimit_ = true;
  throw Error(what + " passes the limit of " + std::to_string(limit_) + " bytes", Failure::Sink);
}

void BoundedStringSink::Start(const ResponseHead& head) {
  // A declared length past the limit is refused before any byte of it. The
  // parser has refused a malformed one already; chunks frame the body
  // whatever length a chunked answer declares.
  if (head.Has("Transfer-Encoding")) return;
  const std::string_view length = head.Header("Content-Length");
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), value);
  if (error == std::errc() && end == length.data() + length.size() && value > limit_) {
    Refuse("Content-Length " + std::string(length));
  }
}

void BoundedStringSink::Write(const char* data, std::size_t size) {
  if (size > limit_ - body.size()) {
    Refuse("body of " + std::to_string(body.size() + size) + " bytes or more");
  }
  body.append(data, size);
}

ConnectionCache::ConnectionCache() = default;
ConnectionCache::~ConnectionCache() = default;
void ConnectionCache::Clear() {
  transport_.reset();
  key_.clear();
}

// Returns the Content-Type; every failure names the request and its kind.
std::string Client::Fetch(std::u16string_view text, BodySink& sink, int& status) const {
  Url url;
  std::string request;
  try {
    url = ParseUrl(text);
    request = BuildGetRequest(url, extraHeaders);
  } catch (const Error& e) {
    throw Error(e.what(), Failure::BadUrl);
  }
  const Timeouts timeouts{ConnectTimeout, ReadTimeout};
  auto open = [&] {
    std::unique_ptr<Transport> connection;
    try {
      connection = connector != nullptr ? connector->Connect(url.connectHost, url.port, timeouts)
                                        : ConnectTcp(url.connectHost, url.port, timeouts);
      // A handshake that fails or stalls is a failed connection.
      if (url.secure) connection = StartTls(std::move(connection), url.connectHost, timeouts);
    } catch (const Error& e) {
      throw Error(Describe(url) + e.what(), Failure::Connect);
    }
    return connection;
  };

  // The time-outs are part of the connection, so they are part of its key.
  const std::string key = std::string(url.Scheme()) + "://" + url.connectHost + ":" +
                          std::to_string(url.port) + " " + std::to_string(timeouts.connectMs) + "/" +
                          std::to_string(timeouts.readMs);
  std::unique_ptr<Transport> connection;
  if (connections != nullptr) {
    // An idle kept connection has nothing to say: bytes the server sent after
    // its last answer would be read as this one's, so such a connection, and
    // one the server has closed, is replaced rather than reused.
    if (connections->transport_ && connections->key_ == key && !connections->transport_->HasPendingInput()) {
      connection = std::move(connections->transport_);
    }
    // Whatever is not taken is closed now: the request may leave a new one.
    connections->Clear();
  }
  bool reused = connection != nullptr;
  if (!reused) connection = open();
  for (;;) {
    ExchangeState state;
    try {
      std::string contentType = ExchangeWithStatus(*connection, request, sink, status, state);
      if (connections != nullptr && state.keepsConnection) {
        connections->key_ = key;
        connections->transport_ = std::move(connection);
      }
      return contentType;
    } catch (const Error& e) {
      // A kept connection may have been closed by the server while idle (its
      // keep-alive limit): nothing of the answer came, so the request is
      // sent again on a new connection, once. A time-out is the request's
      // own answer and is not doubled. Any other failure, and any body not
      // read to its end, drops the connection with the request.
      if (reused && !state.answered && e.kind() != Failure::TimedOut && e.kind() != Failure::Sink) {
        reused = false;
        connection.reset();
        connection = open();
        continue;
      }
      throw Error(Describe(url) + e.what(), e.kind());
    }
  }
}

std::string Exchange(Transport& transport, const Url& url, BodySink& sink) {
  int status = 0;
  ExchangeState state;
  return ExchangeWithStatus(transport, BuildGetRequest(url), sink, status, state);
}

std::u16string Client::GetText(std::u16string_view url) {
  StringSink sink;
  int status = 0;
  const std::string contentType = Fetch(url, sink, status);
  return DecodeBody(contentType, sink.body);
}

std::string Client::GetBytes(std::u16string_view url) {
  StringSink sink;
  int status = 0;
  Fetch(url, sink, status);
  return std::move(sink.body);
}

void Client::GetToSink(std::u16string_view url, BodySink& sink) {
  int status = 0;
  Fetch(url, sink, status);
}

Result Client::Get(std::u16string_view url, BodySink& sink) {
  Result result;
  CountingSink counting(sink);
  try {
    result.contentType = Fetch(url, counting, result.status);
  } catch (const Error& e) {
    result.failure = e.kind();
    result.error = e.what();
  } catch (const std::exception& e) {
    // Memory, mostly: still the request's failure, not the run's.
    result.failure = Failure::Receive;
    result.error = e.what();
  }
  result.bytes = counting.bytes;
  return result;
}

}  // namespace http
