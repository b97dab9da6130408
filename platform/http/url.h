#pragma once
// The parts of a plain-http URL that a request needs, already in the 7-bit
// form in which they go on the wire.
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct Url {
  // As written in the URL; an IPv6 literal keeps its brackets.
  std::string host;
  // What name resolution gets: the IPv6 literal without brackets.
  std::string connectHost;
  std::uint16_t port = 80;
  // Path and query as sent in the request line.
  std::string target;

  // The Host header value: host, plus ":" and the port unless it is 80.
  std::string HostHeader() const;
};

// Raises http::Error for anything but an http:// URL with a host and a
// valid port. A "user@" part is dropped: credentials are never sent.
Url ParseUrl(std::u16string_view url);

// The complete request head of a GET for the URL.
std::string BuildGetRequest(const Url& url);

}  // namespace http
