/*
 * Turns proxy settings into Routes and answers a proxy's demands for credentials. A setting comes
 * either from a fixed Route or from the environment's proxy variables. Those are parsed by
 * ParseProxySetting and checked against no_proxy entries, which match host names by domain suffix
 * and addresses by network prefix. On each 407, ParseChallenges splits the Proxy-Authenticate
 * values, and ProxyAuthenticator::Answer picks the next Proxy-Authorization value. After First's
 * Basic header it treats Basic as refused; otherwise it starts or continues a Negotiate/NTLM
 * exchange for proxies marked namedBySystem. The Base64 helpers serve Basic credentials and
 * tokens.
 */
#include "platform/http/proxy.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "platform/http/ascii.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"

namespace http {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Strips blanks and CR/LF from both ends, so " a\r\n" becomes "a"; inner blanks stay.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Case-insensitive; -1 marks a character that is not a hex digit, and callers test for it.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Only a '%' followed by two hex digits becomes one byte, so "p%40x" gives "p@x". Anything else
// passes through unchanged: "a%zz" and a trailing "%4" stay as written.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The five-digit cap keeps the sum from overflowing before the range check, which rejects "0" and
// "65536".
std::uint16_t ParseProxyPort(std::string_view digits) {
  unsigned long value = 0;
  if (digits.empty() || digits.size() > 5) throw Error("bad port in the proxy setting");
  for (char c : digits) {
    if (c < '0' || c > '9') throw Error("bad port in the proxy setting");
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value == 0 || value > 65535) throw Error("bad port in the proxy setting");
  return static_cast<std::uint16_t>(value);
}

// Always gives its one route. It clears namedBySystem, so Answer never offers NTLM/Negotiate
// credentials to this proxy.
class FixedFinder : public ProxyFinder {
 public:
  FixedFinder(Route route, std::string source) : route_(std::move(route)), source_(std::move(source)) {
    if (route_.proxy) route_.proxy->namedBySystem = false;
  }
  // The error string is empty, as this finder cannot fail.
  ProxyAnswer RoutesFor(const Url&) override { return {{route_}, source_, {}}; }

 private:
  Route route_;
  std::string source_;
};

class EnvironmentFinder : public ProxyFinder {
 public:
  explicit EnvironmentFinder(EnvironmentReader read) : read_(std::move(read)) {}

  // A secure URL reads https_proxy before all_proxy, a plain one http_proxy before all_proxy,
  // lowercase first. No setting or a no_proxy match gives one direct Route. A setting that fails
  // to parse gives no route at all, only an error naming the variable.
  ProxyAnswer RoutesFor(const Url& url) override {
    ProxyAnswer answer;
    answer.source = "environment";
    std::string name;
    const std::optional<std::string> setting =
        url.secure ? First({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}, name)
                   : First({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}, name);
    if (!setting) {
      answer.source = "none";
      answer.routes.push_back(Route{});
      return answer;
    }
    std::string ignored;
    if (const std::optional<std::string> noProxy = First({"no_proxy", "NO_PROXY"}, ignored);
        noProxy && NoProxyListsHost(*noProxy, url.host)) {
      answer.source = "environment (no_proxy)";
      answer.routes.push_back(Route{});
      return answer;
    }
    answer.source = "environment " + name;
    try {
      // 1080 is the port when the setting names none.
      Route route = ParseProxySetting(*setting, 1080);
      // Environment proxies count as the system's, which lets Answer start a Negotiate/NTLM
      // exchange with them.
      if (route.proxy) route.proxy->namedBySystem = true;
      answer.routes.push_back(std::move(route));
    } catch (const Error& e) {
      answer.error = name + ": " + e.what();
    }
    return answer;
  }

 private:
  // The first of the variables that is set and not empty, as curl reads them.
  std::optional<std::string> First(std::initializer_list<const char*> names, std::string& found) const {
    for (const char* name : names) {
      // A value of blanks only counts as unset, and the next name is tried.
      std::optional<std::string> value = read_(name);
      if (value && !Trim(*value).empty()) {
        found = name;
        return std::string(Trim(*value));
      }
    }
    return std::nullopt;
  }

  EnvironmentReader read_;
};

// An IPv4 or IPv6 address as 16 bytes (IPv4 in the first four), or nothing.
struct Address {
  std::array<unsigned char, 16> bytes{};
  // The caller sets bits; it is what keeps an IPv4 address from matching an IPv6 one in
  // SameNetwork.
  int bits = 0;  // 32 or 128
};

std::optional<Address> ParseIpv4(std::string_view text) {
  Address address;
  address.bits = 32;
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t digits = 0;
    unsigned value = 0;
    // The digit cap of four lets an over-long part be read far enough for the check below to
    // reject it.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    address.bytes[static_cast<std::size_t>(part)] = static_cast<unsigned char>(value);
    ++part;
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

std::optional<Address> ParseIpv6(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::vector<std::uint16_t> head, tail;
  bool gap = false;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  }
  while (i < text.size()) {
    std::size_t j = i;
    unsigned value = 0;
    // A fifth hex digit is read only so that an over-long group is rejected.
    while (j < text.size() && j - i < 5 && HexValue(text[j]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexValue(text[j]));
      ++j;
    }
    if (j == i || j - i > 4) return std::nullopt;
    (gap ? tail : head).push_back(static_cast<std::uint16_t>(value));
    i = j;
    if (i == text.size()) break;
    if (text[i] != ':') return std::nullopt;
    ++i;
    // A second "::" fails; "1::" is accepted with an empty tail.
    if (i < text.size() && text[i] == ':') {
      if (gap) return std::nullopt;
      gap = true;
      ++i;
    } else if (i == text.size()) {
      // A single trailing ':' as in "1:2:" is rejected.
      return std::nullopt;
    }
  }
  const std::size_t groups = head.size() + tail.size();
  // With a gap at most seven groups may be written, since the gap stands for at least one; without
  // one all eight are needed.
  if ((gap && groups > 7) || (!gap && groups != 8)) return std::nullopt;
  Address address;
  address.bits = 128;
  std::size_t at = 0;
  for (std::uint16_t g : head) {
    address.bytes[at++] = static_cast<unsigned char>(g >> 8);
    address.bytes[at++] = static_cast<unsigned char>(g & 0xFF);
  }
  // The tail is written right-aligned, so the zeros of the gap sit between head and tail.
  at = 16 - tail.size() * 2;
  for (std::uint16_t g : tail) {
    address.bytes[at++] = static_cast<unsigned char>(g >> 8);
    address.bytes[at++] = static_cast<unsigned char>(g & 0xFF);
  }
  return address;
}

std::optional<Address> ParseAddress(std::string_view text) {
  // Brackets are removed, so "[::1]" and "::1" parse alike.
  if (!text.empty() && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (std::optional<Address> v4 = ParseIpv4(text)) return v4;
  return ParseIpv6(text);
}

bool SameNetwork(const Address& a, const Address& b, int prefix) {
  if (a.bits != b.bits || prefix < 0 || prefix > a.bits) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((a.bytes[byte] & mask) != (b.bytes[byte] & mask)) return false;
  }
  return true;
}

// When the host is an address, the entry must be an address or a network with "/bits". Without
// bits it must equal the host exactly, and a name entry never matches an address. When the host is
// a name, the entry matches it or any name under it at a dot boundary: "b.c" and ".b.c" match
// "a.b.c" but not "ab.c".
bool EntryListsHost(std::string_view entry, std::string_view host) {
  if (entry == "*") return true;
  const std::optional<Address> hostAddress = ParseAddress(host);
  if (hostAddress) {
    std::string_view network = entry;
    int prefix = -1;
    if (const std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      network = entry.substr(0, slash);
      prefix = 0;
      const std::string_view bits = entry.substr(slash + 1);
      // One to three decimal digits; a prefix too long for the family then fails in SameNetwork.
      if (bits.empty() || bits.size() > 3) return false;
      for (char c : bits) {
        if (c < '0' || c > '9') return false;
        prefix = prefix * 10 + (c - '0');
      }
    }
    const std::optional<Address> listed = ParseAddress(network);
    if (!listed) return false;
    return SameNetwork(*hostAddress, *listed, prefix < 0 ? listed->bits : prefix);
  }
  // A name; a port after it is not part of the name.
  if (const std::size_t colon = entry.rfind(':'); colon != std::string_view::npos && entry.front() != '[') {
    entry = entry.substr(0, colon);
  }
  while (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  // Trailing dots of both are dropped, so "a.b.c." matches the entry "b.c".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (!entry.empty() && entry.back() == '.') entry.remove_suffix(1);
  if (entry.empty()) return false;
  if (EqualsNoCase(entry, host)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualsNoCase(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

// Standard alphabet with '=' padding to a multiple of four. For example, "ab" gives "YWI=" and
// "a:b" gives "YTpi".
std::string Base64Encode(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], '='};
  }
  return out;
}

// Rejects a length that is not a multiple of four, so unpadded text fails. '=' is allowed only in
// the last two places of the last quartet, and a letter after '=' fails. Empty text decodes to an
// empty string.
std::optional<std::string> Base64Decode(std::string_view text) {
  const auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++padding;
        continue;
      }
      if (padding > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // Bits beyond the last byte must be zero: one text per token.
    if ((padding >= 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(static_cast<char>(n >> 16));
    if (padding < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

namespace {

// The characters HTTP allows in a token, such as an auth scheme's name.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Whether the text at `at` starts a new challenge: a scheme token not
// followed by "=", which would make it an auth-param ("realm=...").
bool StartsChallenge(std::string_view value, std::size_t at) {
  std::size_t end = at;
  while (end < value.size() && IsTokenChar(value[end])) ++end;
  if (end == at) return false;
  while (end < value.size() && IsBlank(value[end])) ++end;
  // After the token and blanks, anything but '=' starts a challenge. ", NTLM" starts one; ",
  // realm=x" does not, and neither does "abc==", as '=' is not a token character.
  return end == value.size() || value[end] != '=';
}

}  // namespace

// An IPv6 host keeps its brackets, giving "[::1]:3128".
std::string Proxy::Name() const { return host + ":" + std::to_string(port); }

std::unique_ptr<ProxyFinder> FixedProxyFinder(Route route, std::string source) {
  return std::make_unique<FixedFinder>(std::move(route), std::move(source));
}

std::unique_ptr<ProxyFinder> EnvironmentProxyFinder(EnvironmentReader read) {
  return std::make_unique<EnvironmentFinder>(std::move(read));
}

Route ParseProxySetting(std::string_view text, std::uint16_t defaultPort) {
  text = Trim(text);
  if (EqualsNoCase(text, "direct")) return Route{};
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x21 || u >= 0x7F) throw Error("the proxy setting holds a blank or a character outside ASCII");
  }
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    if (!EqualsNoCase(text.substr(0, scheme), "http")) {
      throw Error("proxy scheme " + std::string(text.substr(0, scheme)) + " is not supported (only http)");
    }
    text.remove_prefix(scheme + 3);
  }
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.find_first_of("/?#") != std::string_view::npos) throw Error("a proxy setting names no path");
  Proxy proxy;
  if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = text.substr(0, at);
    const std::size_t colon = userInfo.find(':');
    // Any '@' marks credentials, even "@host" with an empty user, so First sends Basic.
    proxy.hasCredentials = true;
    proxy.user = PercentDecode(userInfo.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = PercentDecode(userInfo.substr(colon + 1));
    text.remove_prefix(at + 1);
  }
  proxy.port = defaultPort;
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) throw Error("unclosed IPv6 literal in the proxy setting");
    proxy.host = std::string(text.substr(0, close + 1));
    proxy.connectHost = std::string(text.substr(1, close - 1));
    const std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw Error("bad host in the proxy setting");
      proxy.port = ParseProxyPort(after.substr(1));
    }
  } else {
    const std::size_t colon = text.find(':');
    proxy.host = std::string(text.substr(0, colon));
    // "host:" fails, since ParseProxyPort rejects empty digits.
    if (colon != std::string_view::npos) proxy.port = ParseProxyPort(text.substr(colon + 1));
    proxy.connectHost = proxy.host;
  }
  // ":3128" and "u@" fail here, having no host.
  if (proxy.connectHost.empty()) throw Error("no host in the proxy setting");
  return Route{std::move(proxy)};
}

bool NoProxyListsHost(std::string_view noProxy, std::string_view host) {
  std::size_t start = 0;
  while (start < noProxy.size()) {
    std::size_t end = noProxy.find_first_of(", \t", start);
    if (end == std::string_view::npos) end = noProxy.size();
    const std::string_view entry = Trim(noProxy.substr(start, end - start));
    if (!entry.empty() && EntryListsHost(entry, host)) return true;
    start = end + 1;
  }
  return false;
}

// One header value may hold several challenges. Each one's data runs to a comma outside quotes
// that starts another scheme, so `Negotiate, Basic realm="a, b"` gives Negotiate with empty data
// and Basic with `realm="a, b"`.
std::vector<AuthChallenge> ParseChallenges(const std::vector<std::string>& headerValues) {
  std::vector<AuthChallenge> challenges;
  for (const std::string& header : headerValues) {
    const std::string_view value = header;
    std::size_t i = 0;
    while (i < value.size()) {
      while (i < value.size() && (IsBlank(value[i]) || value[i] == ',')) ++i;
      if (i >= value.size()) break;
      std::size_t end = i;
      while (end < value.size() && IsTokenChar(value[end])) ++end;
      if (end == i) break;  // not a challenge: stop reading this header
      AuthChallenge challenge;
      challenge.scheme = std::string(value.substr(i, end - i));
      // The data runs to the next comma that starts another challenge,
      // outside quoted strings.
      std::size_t j = end;
      bool quoted = false;
      std::size_t dataEnd = value.size();
      for (; j < value.size(); ++j) {
        const char c = value[j];
        if (quoted) {
          // The character after a backslash is skipped, so an escaped quote does not end the
          // string.
          if (c == '\\') ++j;
          else if (c == '"') quoted = false;
          continue;
        }
        if (c == '"') {
          quoted = true;
        } else if (c == ',') {
          std::size_t k = j + 1;
          while (k < value.size() && (IsBlank(value[k]) || value[k] == ',')) ++k;
          if (k < value.size() && StartsChallenge(value, k)) {
            dataEnd = j;
            break;
          }
        }
      }
      challenge.data = std::string(Trim(value.substr(end, dataEnd - end)));
      challenges.push_back(std::move(challenge));
      i = dataEnd;
    }
  }
  return challenges;
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
  return "Basic " + Base64Encode(user + ":" + password);
}

ProxyAuthenticator::ProxyAuthenticator(const Proxy& proxy, SystemProxyAuthFactory systemAuth)
    : proxy_(proxy), systemAuth_(std::move(systemAuth)) {}

ProxyAuthenticator::~ProxyAuthenticator() = default;

// Sent with the first request. It is empty when the setting held no credentials, and then the
// proxy's 407 leads to Answer.
std::string ProxyAuthenticator::First() const {
  return proxy_.hasCredentials ? BasicAuthorization(proxy_.user, proxy_.password) : std::string();
}

// Called once per 407 with that answer's challenges. It returns the next Proxy-Authorization value
// or throws, naming the schemes offered. steps_ counts every call, so the fifth 407 fails even
// mid-exchange.
std::string ProxyAuthenticator::Answer(const std::vector<AuthChallenge>& challenges) {
  std::string offered;
  for (const AuthChallenge& c : challenges) offered += (offered.empty() ? "" : ", ") + c.scheme;
  if (offered.empty()) offered = "none";
  // A multi-step exchange never needs many steps; a proxy that keeps asking
  // is refusing.
  if (++steps_ > 4) throw Error("proxy keeps asking for credentials (schemes offered: " + offered + ")");

  // An exchange under way goes on with the proxy's token for its scheme.
  if (system_) {
    // Going on needs data for the scheme under way; a bare scheme name means the proxy rejected
    // the last token, and the exchange fails.
    for (const AuthChallenge& c : challenges) {
      if (EqualsNoCase(c.scheme, systemScheme_) && !c.data.empty()) {
        ++systemSteps_;
        return systemScheme_ + " " + system_->Step(Trim(c.data));
      }
    }
    throw Error("proxy refused the system's " + systemScheme_ + " credentials (schemes offered: " + offered + ")");
  }
  const auto offers = [&challenges](std::string_view scheme) {
    return std::any_of(challenges.begin(), challenges.end(),
                       [scheme](const AuthChallenge& c) { return EqualsNoCase(c.scheme, scheme); });
  };
  // First() went with the request: a 407 after it is a refusal.
  if (proxy_.hasCredentials && offers("Basic")) {
    throw Error("proxy refused the Basic credentials of the proxy setting (schemes offered: " + offered + ")");
  }
  // A proxy not namedBySystem never gets the system's NTLM/Negotiate credentials, whatever it
  // offers.
  if (!proxy_.namedBySystem && (offers("Negotiate") || offers("NTLM"))) {
    throw Error("proxy wants the logon's NTLM/Negotiate credentials, which are given only to proxies of the "
                "system's settings, not to one named by AutoUpdate.proxy (schemes offered: " + offered + ")");
  }
  if (proxy_.hasCredentials) {
    throw Error("proxy wants credentials but offers no Basic (schemes offered: " + offered + ")");
  }
  // Negotiate before NTLM; a scheme the system cannot start (no Kerberos
  // ticket, no credentials for it) gives way to the next one offered.
  std::string systemFailures;
  // Negotiate is tried before NTLM, each only if offered. A null from the factory moves on
  // silently, while a throw is noted and the next scheme is tried. Only the first challenge of
  // each scheme is used.
  if (systemAuth_ && proxy_.namedBySystem) {
    for (const char* scheme : {"Negotiate", "NTLM"}) {
      for (const AuthChallenge& c : challenges) {
        if (!EqualsNoCase(c.scheme, scheme)) continue;
        try {
          std::unique_ptr<SystemProxyAuth> auth = systemAuth_(scheme, proxy_.connectHost);
          if (!auth) break;
          // The first step takes no input and gives the opening token; system_ is kept only once
          // it succeeded.
          std::string token = auth->Step({});
          system_ = std::move(auth);
          systemScheme_ = scheme;
          systemSteps_ = 1;
          return systemScheme_ + " " + token;
        } catch (const Error& e) {
          systemFailures += std::string("; ") + scheme + ": " + e.what();
        }
        break;
      }
    }
  }
  if (!systemFailures.empty()) {
    throw Error("proxy wants credentials that the system could not give (schemes offered: " + offered + ")" +
                systemFailures);
  }
  throw Error("proxy wants credentials that cannot be given (schemes offered: " + offered + ")");
}

}  // namespace http
