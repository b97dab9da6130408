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
  explicit ExchangeListener(BodySink& sink) : sink_(sink) {}

  void OnHead(const ResponseHead& head) override {
    // Redirects are not followed: only 2xx is success.
    if (head.status < 200 || head.status > 299) {
      throw Error("HTTP status " + std::to_string(head.status) +
                  (head.reason.empty() ? "" : " " + head.reason));
    }
    contentType_ = std::string(head.Header("Content-Type"));
  }
  void OnBody(const char* data, std::size_t size) override { sink_.Write(data, size); }

  std::string& contentType() { return contentType_; }

 private:
  BodySink& sink_;
  std::string contentType_;
};

class StringSink : public BodySink {
 public:
  void Write(const char* data, std::size_t size) override { body.append(data, size); }
  std::string body;
};

std::string Describe(const Url& url) {
  return std::string("GET ") + url.Scheme() + "://" + url.HostHeader() + url.target + ": ";
}

// Returns the Content-Type; every failure names the request.
std::string Get(const Client& client, std::u16string_view text, BodySink& sink) {
  const Url url = ParseUrl(text);
  try {
    const Timeouts timeouts{client.ConnectTimeout, client.ReadTimeout};
    std::unique_ptr<Transport> connection = ConnectTcp(url.connectHost, url.port, timeouts);
    if (url.secure) connection = StartTls(std::move(connection), url.connectHost, timeouts);
    return Exchange(*connection, url, sink);
  } catch (const Error& e) {
    throw Error(Describe(url) + e.what());
  }
}

}  // namespace

std::string Exchange(Transport& transport, const Url& url, BodySink& sink) {
  transport.Send(BuildGetRequest(url));
  ExchangeListener listener(sink);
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

std::u16string Client::GetText(std::u16string_view url) {
  StringSink sink;
  const std::string contentType = Get(*this, url, sink);
  return DecodeBody(contentType, sink.body);
}

std::string Client::GetBytes(std::u16string_view url) {
  StringSink sink;
  Get(*this, url, sink);
  return std::move(sink.body);
}

void Client::GetToSink(std::u16string_view url, BodySink& sink) { Get(*this, url, sink); }

}  // namespace http
