/*
 * Turns a UTF-16 http or https URL into the 7-bit parts of a Url, and turns a Url plus extra
 * headers into a GET request head. ParseUrl checks the wire form for control characters and
 * matches the scheme in any letter case. It then splits off the query on the UTF-16 text, drops a
 * fragment and any user part, and splits host from port. An IPv6 literal keeps its brackets in
 * host, for the Host header, and loses them in connectHost. Failures raise http::Error.
 */
#include "platform/http/url.h"

#include <cstddef>

#include "platform/http/http_client.h"

namespace http {
namespace {

// Every character beyond 7-bit ASCII goes on the wire as "?"; a surrogate
// pair is one character and so one "?".
std::string ToWireAscii(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // Only a high surrogate directly followed by a low one is skipped as a pair; a lone surrogate
    // of either kind becomes one "?" by itself.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      ++i;
    }
    out.push_back('?');
  }
  return out;
}

bool StartsWithScheme(std::u16string_view url, std::u16string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char16_t c = url[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

std::uint16_t DefaultPort(bool secure) { return secure ? 443 : 80; }

std::uint16_t ParsePort(std::string_view digits, bool secure, std::string_view url) {
  // An empty port after ":" means the default one.
  if (digits.empty()) return DefaultPort(secure);
  unsigned long value = 0;
  for (char c : digits) {
    // Testing the bound before multiplying keeps value at most 655359, so it cannot overflow;
    // "65536" passes this loop with 65536 and is rejected below.
    if (c < '0' || c > '9' || value > 65535) {
      throw Error("bad port in URL: " + std::string(url));
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) throw Error("bad port in URL: " + std::string(url));
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string Url::HostHeader() const {
  // An IPv6 host keeps its brackets, as in "[::1]:8080"; https on port 443 gives the bare host.
  if (port == DefaultPort(secure)) return host;
  return host + ":" + std::to_string(port);
}

bool IsHttpsUrl(std::u16string_view url) { return StartsWithScheme(url, u"https://"); }

Url ParseUrl(std::u16string_view url) {
  const std::string wireForm = ToWireAscii(url);
  // Control characters would break the request line or inject headers.
  for (unsigned char c : wireForm) {
    // Every non-ASCII unit is already "?" here, so only ASCII controls (below 0x20, and DEL) are
    // rejected.
    if (c < 0x20 || c == 0x7F) throw Error("control character in URL: " + wireForm);
  }
  bool secure = false;
  std::size_t schemeLength = 0;
  if (StartsWithScheme(url, u"http://")) {
    schemeLength = 7;
  } else if (IsHttpsUrl(url)) {
    secure = true;
    schemeLength = 8;
  } else {
    throw Error("not an http or https URL: " + wireForm);
  }

  // Split at the first "?" on the UTF-16 text, so that a character that
  // becomes "?" on the wire cannot start the query early.
  std::u16string_view rest = url.substr(schemeLength);
  const std::size_t queryStart = rest.find(u'?');
  std::u16string before(rest.substr(0, queryStart));
  bool hasQuery = queryStart != std::u16string_view::npos;
  std::u16string_view query = hasQuery ? rest.substr(queryStart + 1) : std::u16string_view();

  for (char16_t& c : before) {
    if (c == u'\\') c = u'/';
  }
  if (const std::size_t fragment = before.find(u'#'); fragment != std::u16string::npos) {
    before.resize(fragment);
    hasQuery = false;
    query = {};
  }

  const std::size_t pathStart = before.find(u'/');
  std::string authority = ToWireAscii(std::u16string_view(before).substr(0, pathStart));
  std::string path = pathStart == std::u16string::npos
                         ? std::string("/")
                         : ToWireAscii(std::u16string_view(before).substr(pathStart));

  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    // Only the authority is searched, so an "@" in the path is kept; "u:p@h:81" leaves "h:81".
    authority.erase(0, at + 1);
  }

  Url result;
  result.secure = secure;
  result.port = DefaultPort(secure);
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) throw Error("unclosed IPv6 literal in URL: " + wireForm);
    result.host = authority.substr(0, close + 1);
    // For "[::1]:8080", host is "[::1]", connectHost is "::1" and the port is 8080; "[::1]:" keeps
    // the default port.
    result.connectHost = authority.substr(1, close - 1);
    const std::string_view after = std::string_view(authority).substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw Error("bad host in URL: " + wireForm);
      result.port = ParsePort(after.substr(1), secure, wireForm);
    }
  } else {
    const std::size_t colon = authority.find(':');
    result.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      result.port = ParsePort(std::string_view(authority).substr(colon + 1), secure, wireForm);
    }
    result.connectHost = result.host;
  }
  if (result.connectHost.empty()) throw Error("no host in URL: " + wireForm);

  result.target = std::move(path);
  if (hasQuery) {
    result.target += '?';
    result.target += ToWireAscii(query);
  }
  return result;
}

std::string BuildGetRequest(const Url& url, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string request;
  request.reserve(256 + url.target.size());
  request += "GET ";
  request += url.target;
  request += " HTTP/1.1\r\nHost: ";
  request += url.HostHeader();
  request +=
      "\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Encoding: identity\r\n"
      "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
  for (const auto& [name, value] : extra) {
    // The explicit length 3 puts NUL in the set; as a C string the set would end before it.
    const auto unsafe = [](std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; };
    // An empty name would produce a line starting with ": ".
    if (name.empty() || unsafe(name) || unsafe(value)) throw Error("request header " + name + " cannot be sent");
    request += name;
    request += ": ";
    request += value;
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

}  // namespace http
