#pragma once
// The parts of an http or https URL that a request needs, already in the
// 7-bit form in which they go on the wire.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

struct Url {
  // https: the request goes inside TLS; the request bytes are the same.
  bool secure = false;
  // As written in the URL; an IPv6 literal keeps its brackets.
  std::string host;
  // What name resolution gets: the IPv6 literal without brackets.
  std::string connectHost;
  std::uint16_t port = 80;
  // Path and query as sent in the request line.
  std::string target;

  // The Host header value: host, plus ":" and the port unless it is the
  // scheme's default (80, or 443 for https).
  std::string HostHeader() const;
  // "http" or "https".
  const char* Scheme() const { return secure ? "https" : "http"; }
};

// True when the URL starts with "https://" (the scheme in any case): a
// request for it goes inside TLS.
bool IsHttpsUrl(std::u16string_view url);

// Raises http::Error for anything but an http:// or https:// URL with a
// host and a valid port. A "user@" part is dropped: credentials are never sent.
Url ParseUrl(std::u16string_view url);

// The complete request head of a GET for the URL; `extra` headers follow
// the fixed ones. Raises http::Error for a name or value that could end the
// line (CR, LF or NUL): values may come from a server's answer.
std::string BuildGetRequest(const Url& url,
                            const std::vector<std::pair<std::string, std::string>>& extra = {});

}  // namespace http
