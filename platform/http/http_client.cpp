#include "platform/http/http_client.h"

#include <charconv>
#include <chrono>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/http/ascii.h"
#include "platform/http/charset.h"
#include "platform/http/exchange.h"
#include "platform/http/response_parser.h"
#include "platform/http/sink_calls.h"
#include "platform/http/socket.h"
#include "platform/http/tls.h"
#include "platform/http/url.h"

namespace http {
namespace {

// What a proxy's refusal may carry before the connection can take the next
// step of its authentication.
constexpr std::uint64_t kMaxProxyRefusalBytes = 1024 * 1024;

std::vector<std::string> ChallengeValues(const ResponseHead& head) {
  std::vector<std::string> values;
  for (const auto& [name, value] : head.headers) {
    if (EqualsNoCase(name, "Proxy-Authenticate")) values.push_back(value);
  }
  return values;
}

class ExchangeListener : public ResponseListener {
 public:
  // `proxyChallenges`: the request went to a proxy, whose 407 is a demand
  // for credentials rather than the answer.
  ExchangeListener(BodySink& sink, int& status, bool proxyChallenges)
      : sink_(sink), status_(status), proxyChallenges_(proxyChallenges) {}

  void OnHead(const ResponseHead& head) override {
    status_ = head.status;
    if (proxyChallenges_ && head.status == 407) {
      challenged_ = true;
      challenges_ = ChallengeValues(head);
      return;
    }
    // Redirects are not followed: only 2xx is success.
    if (head.status < 200 || head.status > 299) {
      throw Error(StatusFailure(head), Failure::Status);
    }
    contentType_ = std::string(head.Header("Content-Type"));
    StartSink(sink_, head);
  }
  void OnBody(const char* data, std::size_t size) override {
    if (challenged_) {
      discarded_ += size;
      if (discarded_ > kMaxProxyRefusalBytes) throw Error("the proxy's 407 answer is too long", Failure::Receive);
      return;
    }
    WriteSink(sink_, data, size);
  }

  std::string& contentType() { return contentType_; }
  bool challenged() const { return challenged_; }
  std::vector<std::string>& challenges() { return challenges_; }

 private:
  BodySink& sink_;
  int& status_;
  bool proxyChallenges_;
  bool challenged_ = false;
  std::vector<std::string> challenges_;
  std::uint64_t discarded_ = 0;
  std::string contentType_;
};

// The head of a proxy's answer to CONNECT; a refusal's body is read and
// dropped, so that the connection can take the next step.
class TunnelListener : public ResponseListener {
 public:
  void OnHead(const ResponseHead& head) override { this->head = head; }
  void OnBody(const char*, std::size_t size) override {
    discarded_ += size;
    if (discarded_ > kMaxProxyRefusalBytes) throw Error("its answer to CONNECT is too long");
  }
  ResponseHead head;

 private:
  std::uint64_t discarded_ = 0;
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
  // A proxy asked for credentials (407) with these Proxy-Authenticate values.
  bool challenged = false;
  std::vector<std::string> challenges;
};

std::string ExchangeWithStatus(Transport& transport, const std::string& request, BodySink& sink, int& status,
                               ExchangeState& state, bool throughProxy = false) {
  transport.Send(request);
  ExchangeListener listener(sink, status, throughProxy);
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
  state.challenged = listener.challenged();
  state.challenges = std::move(listener.challenges());
  return std::move(listener.contentType());
}

const char kUserAgent[] = "Mozilla/3.0 (compatible; Indy Library)";

// Asks the proxy on `connection` for a tunnel to the URL's server, answering
// its demands for credentials; a proxy that closes the connection with its
// demand is reached again through `reconnect`. Returns the tunnel. Raises
// http::Error with the proxy's reason.
std::unique_ptr<Transport> OpenTunnel(std::unique_ptr<Transport> connection,
                                      const std::function<std::unique_ptr<Transport>()>& reconnect, const Url& url,
                                      ProxyAuthenticator& auth) {
  const std::string authority = url.host + ":" + std::to_string(url.port);
  std::string authorization = auth.First();
  for (;;) {
    std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\nUser-Agent: " + kUserAgent + "\r\n";
    if (!authorization.empty()) request += "Proxy-Authorization: " + authorization + "\r\n";
    request += "\r\n";
    connection->Send(request);
    TunnelListener listener;
    ResponseParser parser(listener);
    parser.AnswersConnect();
    std::vector<char> buffer(16 * 1024);
    while (!parser.Done()) {
      const std::size_t n = connection->Receive(buffer.data(), buffer.size());
      if (n == 0) {
        try {
          parser.Finish();
        } catch (const Error& e) {
          throw Error(std::string("closed the connection before answering CONNECT (") + e.what() + ")");
        }
        break;
      }
      parser.Feed(buffer.data(), n);
    }
    const ResponseHead& head = listener.head;
    if (head.status >= 200 && head.status <= 299) {
      // The server speaks only after our TLS hello: anything before it came
      // from the proxy and would be taken for the server's.
      if (parser.BytesAfterEnd()) throw Error("sent bytes after its answer to CONNECT");
      return connection;
    }
    if (head.status != 407) {
      throw Error("refused CONNECT " + authority + ": " + std::to_string(head.status) +
                  (head.reason.empty() ? "" : " " + head.reason));
    }
    authorization = auth.Answer(ParseChallenges(ChallengeValues(head)));
    if (!parser.KeepsConnection()) {
      if (auth.NeedsSameConnection()) throw Error("closed the connection in the middle of its authentication");
      connection = reconnect();
    }
  }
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

namespace {

// A connection that could not be made at all (nothing listens, no route, a
// name that does not resolve): the next route may still work.
class Unreachable : public Error {
 public:
  using Error::Error;
};

// The time-outs and the route are part of a connection, so they are part of
// its key.
std::string ConnectionKey(const Url& url, const Route& route, const Timeouts& timeouts) {
  return route.Name() + " " + url.Scheme() + "://" + url.connectHost + ":" + std::to_string(url.port) + " " +
         std::to_string(timeouts.connectMs) + "/" + std::to_string(timeouts.readMs);
}

// The target and headers of the request along `route`: through a proxy,
// plain http names the whole URL and carries the proxy's credentials; https
// goes through the tunnel and is sent as to the server. True for the former.
bool RequestAlong(const Url& url, const Route& route, const ProxyAuthenticator* auth,
                  const std::vector<std::pair<std::string, std::string>>& extraHeaders, Url& target,
                  std::vector<std::pair<std::string, std::string>>& headers) {
  target = url;
  headers = extraHeaders;
  const bool viaProxy = route.proxy && !url.secure;
  if (viaProxy) {
    target.target = std::string("http://") + url.HostHeader() + url.target;
    if (const std::string first = auth->First(); !first.empty()) headers.emplace_back("Proxy-Authorization", first);
  }
  return viaProxy;
}

}  // namespace

bool Client::RequestOnKeptConnection(std::u16string_view text, std::string& request, Result& report) const {
  if (connections == nullptr || !connections->transport_) return false;
  Url url;
  try {
    url = ParseUrl(text);
    BuildGetRequest(url, extraHeaders);
  } catch (const Error&) {
    // Its own request will say why.
    return false;
  }
  const ProxyAnswer answer = proxies != nullptr ? proxies->RoutesFor(url) : ProxyAnswer{{Route{}}, "none", {}};
  const Timeouts timeouts{ConnectTimeout, ReadTimeout};
  for (const Route& route : answer.routes) {
    if (connections->key_ != ConnectionKey(url, route, timeouts)) continue;
    const std::unique_ptr<ProxyAuthenticator> auth =
        route.proxy ? std::make_unique<ProxyAuthenticator>(*route.proxy, systemAuth) : nullptr;
    Url target;
    std::vector<std::pair<std::string, std::string>> headers;
    RequestAlong(url, route, auth.get(), extraHeaders, target, headers);
    request = BuildGetRequest(target, headers);
    report.route = route.Name();
    report.routeSource = answer.source;
    return true;
  }
  return false;
}

// Returns the Content-Type; every failure names the request and its kind.
std::string Client::Fetch(std::u16string_view text, BodySink& sink, Report& report) const {
  Url url;
  try {
    url = ParseUrl(text);
    BuildGetRequest(url, extraHeaders);
  } catch (const Error& e) {
    throw Error(e.what(), Failure::BadUrl);
  }
  ProxyAnswer answer;
  if (proxies != nullptr) {
    answer = proxies->RoutesFor(url);
  } else {
    answer.routes.emplace_back();
    answer.source = "none";
  }
  report.routeSource = answer.source;
  if (answer.routes.empty()) {
    throw Error(Describe(url) + "the proxy settings (" + answer.source + ") cannot be used: " + answer.error,
                Failure::Connect);
  }

  const Timeouts timeouts{ConnectTimeout, ReadTimeout};
  // Opens a connection to the server along the route: TCP to the server or
  // the proxy; for https through a proxy a CONNECT tunnel, answering the
  // proxy's demands for credentials; then TLS for https. Every failure is
  // a failed connection; one that found nothing to connect to is Unreachable.
  auto open = [&](const Route& route, ProxyAuthenticator* auth) {
    std::unique_ptr<Transport> connection;
    const std::string& host = route.proxy ? route.proxy->connectHost : url.connectHost;
    const std::uint16_t port = route.proxy ? route.proxy->port : url.port;
    const std::string where = route.proxy ? "proxy " + route.proxy->Name() + " unreachable: " : "";
    const auto started = std::chrono::steady_clock::now();
    auto tcp = [&] {
      std::unique_ptr<Transport> opened;
      try {
        opened = connector != nullptr ? connector->Connect(host, port, timeouts) : ConnectTcp(host, port, timeouts);
      } catch (const Error& e) {
        throw Unreachable(Describe(url) + where + e.what(), Failure::Connect);
      }
      // Reaching the proxy and its answer to CONNECT share the connect time-out.
      if (route.proxy && url.secure && timeouts.connectMs > 0) {
        opened->SetDeadline(started + std::chrono::milliseconds(timeouts.connectMs));
      }
      return opened;
    };
    connection = tcp();
    try {
      if (route.proxy && url.secure) {
        try {
          connection = OpenTunnel(std::move(connection), tcp, url, *auth);
        } catch (const Unreachable&) {
          throw;
        } catch (const Error& e) {
          throw Error("proxy " + route.proxy->Name() + " " + e.what());
        }
        connection->SetDeadline(std::nullopt);
      }
      // A handshake that fails or stalls is a failed connection.
      if (url.secure) connection = StartTls(std::move(connection), url.connectHost, timeouts);
    } catch (const Unreachable&) {
      throw;
    } catch (const Error& e) {
      throw Error(Describe(url) + e.what(), Failure::Connect);
    }
    return connection;
  };

  const auto keyOf = [&](const Route& route) { return ConnectionKey(url, route, timeouts); };
  std::size_t routeIndex = 0;
  std::unique_ptr<Transport> connection;
  if (connections != nullptr) {
    // An idle kept connection has nothing to say: bytes the server sent after
    // its last answer would be read as this one's, so such a connection, and
    // one the server has closed, is replaced rather than reused. A kept
    // connection along any of the routes serves: it is one that worked.
    for (std::size_t i = 0; i < answer.routes.size() && !connection; ++i) {
      if (connections->transport_ && connections->key_ == keyOf(answer.routes[i]) &&
          !connections->transport_->HasPendingInput()) {
        connection = std::move(connections->transport_);
        routeIndex = i;
      }
    }
    // Whatever is not taken is closed now: the request may leave a new one.
    connections->Clear();
  }
  std::unique_ptr<ProxyAuthenticator> auth;
  const auto authFor = [&](const Route& route) {
    auth = route.proxy ? std::make_unique<ProxyAuthenticator>(*route.proxy, systemAuth) : nullptr;
    return auth.get();
  };
  bool reused = connection != nullptr;
  if (reused) {
    authFor(answer.routes[routeIndex]);
  } else {
    // Routes are tried in turn while nothing can be reached along them.
    std::string passed;
    for (;; ++routeIndex) {
      const Route& route = answer.routes[routeIndex];
      try {
        connection = open(route, authFor(route));
        break;
      } catch (const Unreachable& e) {
        if (routeIndex + 1 == answer.routes.size()) {
          report.route = route.Name();
          throw Error(std::string(e.what()) + passed, Failure::Connect);
        }
        passed += std::string("; before it, ") + route.Name() + ": " + e.what();
      } catch (const Error&) {
        report.route = route.Name();
        throw;
      }
    }
  }
  const Route& route = answer.routes[routeIndex];
  report.route = route.Name();

  Url target;
  std::vector<std::pair<std::string, std::string>> headers;
  const bool viaProxy = RequestAlong(url, route, auth.get(), extraHeaders, target, headers);
  std::string request = BuildGetRequest(target, headers);
  for (;;) {
    ExchangeState state;
    std::string contentType;
    try {
      contentType = ExchangeWithStatus(*connection, request, sink, report.status, state, viaProxy);
      report.answered = true;
    } catch (const Error& e) {
      report.answered = state.answered;
      // A kept connection may have been closed by the server while idle (its
      // keep-alive limit): nothing of the answer came, so the request is
      // sent again on a new connection, once. A time-out is the request's
      // own answer and is not doubled. Any other failure, and any body not
      // read to its end, drops the connection with the request.
      if (reused && !state.answered && e.kind() != Failure::TimedOut && e.kind() != Failure::Sink) {
        reused = false;
        connection.reset();
        connection = open(route, auth.get());
        continue;
      }
      throw Error(Describe(url) + e.what(), e.kind());
    }
    if (state.challenged) {
      // The proxy wants credentials: answer on the same connection when it
      // stays open, else on a new one.
      try {
        headers.resize(extraHeaders.size());
        headers.emplace_back("Proxy-Authorization", auth->Answer(ParseChallenges(state.challenges)));
        request = BuildGetRequest(target, headers);
        if (!state.keepsConnection && auth->NeedsSameConnection()) {
          throw Error("closed the connection in the middle of its authentication");
        }
      } catch (const Error& e) {
        throw Error(Describe(url) + "proxy " + route.proxy->Name() + " " + e.what(), Failure::Connect);
      }
      reused = false;
      if (!state.keepsConnection) {
        connection.reset();
        connection = open(route, auth.get());
      }
      continue;
    }
    if (connections != nullptr && state.keepsConnection) {
      connections->key_ = keyOf(route);
      connections->transport_ = std::move(connection);
    }
    return contentType;
  }
}

std::string Exchange(Transport& transport, const Url& url, BodySink& sink) {
  int status = 0;
  ExchangeState state;
  return ExchangeWithStatus(transport, BuildGetRequest(url), sink, status, state);
}

std::u16string Client::GetText(std::u16string_view url) {
  StringSink sink;
  Report report;
  const std::string contentType = Fetch(url, sink, report);
  return DecodeBody(contentType, sink.body);
}

std::string Client::GetBytes(std::u16string_view url) {
  StringSink sink;
  Report report;
  Fetch(url, sink, report);
  return std::move(sink.body);
}

void Client::GetToSink(std::u16string_view url, BodySink& sink) {
  Report report;
  Fetch(url, sink, report);
}

Result Client::Get(std::u16string_view url, BodySink& sink) {
  Result result;
  CountingSink counting(sink);
  Report report;
  try {
    result.contentType = Fetch(url, counting, report);
  } catch (const Error& e) {
    result.failure = e.kind();
    result.error = e.what();
  } catch (const std::exception& e) {
    // Memory, mostly: still the request's failure, not the run's.
    result.failure = Failure::Receive;
    result.error = e.what();
  }
  result.bytes = counting.bytes;
  result.status = report.status;
  result.answered = report.answered;
  result.route = report.route;
  result.routeSource = report.routeSource;
  return result;
}

}  // namespace http
