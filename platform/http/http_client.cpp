#include "platform/http/http_client.h"

#include <array>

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

std::string ExchangeWithStatus(Transport& transport, const Url& url, BodySink& sink, int& status) {
  transport.Send(BuildGetRequest(url));
  ExchangeListener listener(sink, status);
  ResponseParser parser(listener);
  std::array<char, 16 * 1024> buffer;
  while (!parser.Done()) {
    const std::size_t n = transport.Receive(buffer.data(), buffer.size());
    if (n == 0) {
      parser.Finish();
      break;
    }
    parser.Feed(buffer.data(), n);
  }
  return std::move(listener.contentType());
}

// Returns the Content-Type; every failure names the request and its kind.
std::string Fetch(const Client& client, std::u16string_view text, BodySink& sink, int& status) {
  Url url;
  try {
    url = ParseUrl(text);
  } catch (const Error& e) {
    throw Error(e.what(), Failure::BadUrl);
  }
  const Timeouts timeouts{client.ConnectTimeout, client.ReadTimeout};
  std::unique_ptr<Transport> connection;
  try {
    connection = client.connector != nullptr
                     ? client.connector->Connect(url.connectHost, url.port, timeouts)
                     : ConnectTcp(url.connectHost, url.port, timeouts);
    // A handshake that fails or stalls is a failed connection.
    if (url.secure) connection = StartTls(std::move(connection), url.connectHost, timeouts);
  } catch (const Error& e) {
    throw Error(Describe(url) + e.what(), Failure::Connect);
  }
  try {
    return ExchangeWithStatus(*connection, url, sink, status);
  } catch (const Error& e) {
    throw Error(Describe(url) + e.what(), e.kind());
  }
}

}  // namespace

std::string Exchange(Transport& transport, const Url& url, BodySink& sink) {
  int status = 0;
  return ExchangeWithStatus(transport, url, sink, status);
}

std::u16string Client::GetText(std::u16string_view url) {
  StringSink sink;
  int status = 0;
  const std::string contentType = Fetch(*this, url, sink, status);
  return DecodeBody(contentType, sink.body);
}

std::string Client::GetBytes(std::u16string_view url) {
  StringSink sink;
  int status = 0;
  Fetch(*this, url, sink, status);
  return std::move(sink.body);
}

void Client::GetToSink(std::u16string_view url, BodySink& sink) {
  int status = 0;
  Fetch(*this, url, sink, status);
}

Result Client::Get(std::u16string_view url, BodySink& sink) {
  Result result;
  CountingSink counting(sink);
  try {
    result.contentType = Fetch(*this, url, counting, result.status);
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
