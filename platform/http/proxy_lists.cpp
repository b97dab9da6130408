/*
 * Turns the two Windows proxy-setting texts into answers: WindowsProxyRoutes reads a proxy list
 * into routes, with each proxy parsed by ParseProxySetting on a default port of 80, and the two
 * bypass functions say whether a URL or host goes direct. ForEachEntry splits both lists,
 * WildcardMatches checks bypass patterns and IsLoopbackHost picks out loopback hosts. Every
 * function is pure over its arguments, with no shared state, so workers may call them at once.
 */
#include "platform/http/proxy_lists.h"

#include <cstddef>
#include <string>

#include "platform/http/ascii.h"
#include "platform/http/http_client.h"
#include "platform/http/url.h"

namespace http {
namespace {

bool EndsWithNoCase(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && EqualsNoCase(text.substr(text.size() - end.size()), end);
}

// Calls `take` with each non-empty entry of the list.
template <typename Take>
void ForEachEntry(std::string_view list, std::string_view separators, Take take) {
  // The loop runs while start equals the size too, so the text after the last separator is still
  // an entry. For "a;;b" the calls are "a" and "b": the empty piece between the two separators is
  // skipped. An empty list passes one empty piece and calls nothing.
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find_first_of(separators, start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    if (!entry.empty()) take(entry);
    start = end + 1;
  }
}

// Whether `pattern`, where "*" stands for any run of characters, matches all
// of `text`, without regard to case.
bool WildcardMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0;
  std::size_t starAt = std::string_view::npos, resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = t;
    } else if (p < pattern.size() && AsciiLower(pattern[p]) == AsciiLower(text[t])) {
      ++p;
      ++t;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string_view WithoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

bool IsLoopbackHost(std::string_view host) {
  // "localhost." and "127.0.0.1." name the same hosts as without the final dot.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (EqualsNoCase(host, "localhost") || EndsWithNoCase(host, ".localhost")) return true;
  const std::string_view bare = WithoutBrackets(host);
  if (bare == "::1" || bare == "0:0:0:0:0:0:0:1") return true;
  // 127.0.0.0/8 in dotted form: four numbers, the first 127.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  std::size_t digits = 0;
  for (char c : host) {
    if (c == '.') {
      if (digits == 0) return false;
      ++dots;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return dots == 3 && digits > 0;
}

}  // namespace

std::vector<Route> WindowsProxyRoutes(std::string_view list, std::string_view scheme) {
  std::vector<Route> routes;
  std::string socks;
  ForEachEntry(list, "; \t\r\n", [&](std::string_view entry) {
    std::string_view proxy = entry;
    if (const std::size_t equals = entry.find('='); equals != std::string_view::npos) {
      const std::string_view entryScheme = entry.substr(0, equals);
      proxy = entry.substr(equals + 1);
      // A SOCKS entry is remembered before the scheme test, so it counts even though it never
      // becomes a route.
      if (EqualsNoCase(entryScheme, "socks")) socks = std::string(proxy);
      // An entry for another scheme is skipped; an entry without "=" falls through and applies to
      // every scheme.
      if (!EqualsNoCase(entryScheme, scheme)) return;
    }
    if (EqualsNoCase(proxy, "direct")) {
      routes.push_back(Route{});
      return;
    }
    try {
      routes.push_back(ParseProxySetting(proxy, 80));
    } catch (const Error& e) {
      throw Error("proxy list entry \"" + std::string(entry) + "\": " + e.what());
    }
  });
  // The error is raised only when no route at all applies to this scheme. For "socks=s:1080" with
  // https it is raised; with "socks=s:1080;https=p:8080" the route through p is returned instead.
  if (routes.empty() && !socks.empty()) {
    throw Error("the settings name only a SOCKS proxy (" + socks + ") for " + std::string(scheme) +
                ", and only HTTP proxies are supported");
  }
  return routes;
}

bool WindowsBypassListsUrl(std::string_view bypass, const Url& url) {
  const std::string_view host = url.host;
  const std::string hostAndPort = url.host + ":" + std::to_string(url.port);
  bool listed = false;
  ForEachEntry(bypass, "; \t\r\n,", [&](std::string_view entry) {
    // The first entry that matches settles the answer; later entries are not looked at.
    if (listed) return;
    if (EqualsNoCase(entry, "<local>")) {
      // Host names without a dot; an IPv6 literal is no name.
      listed = host.find_first_of(".:") == std::string_view::npos;
      return;
    }
    if (const std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) {
      // A scheme-limited entry for the other scheme is passed over rather than stripped and
      // matched.
      if (!EqualsNoCase(entry.substr(0, scheme), url.Scheme())) return;
      entry.remove_prefix(scheme + 3);
    }
    if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
    if (entry.empty()) return;
    // Matching the host without brackets lets "::1" match "[::1]". Matching "host:port" lets an
    // entry such as "proxy:8080" take only that port.
    listed = WildcardMatches(entry, host) || WildcardMatches(entry, WithoutBrackets(host)) ||
             WildcardMatches(entry, hostAndPort);
  });
  return listed;
}

bool WindowsAlwaysDirect(std::string_view bypass, std::string_view host) {
  // A host that is not loopback is never sent direct here, whatever the bypass list holds.
  if (!IsLoopbackHost(host)) return false;
  bool keepsLoopback = false;
  ForEachEntry(bypass, "; \t\r\n,", [&](std::string_view entry) {
    if (EqualsNoCase(entry, "<-loopback>")) keepsLoopback = true;
  });
  return !keepsLoopback;
}

}  // namespace http
