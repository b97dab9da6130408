#pragma once
// The two text lists of the Windows proxy settings, read as the system reads
// them: the proxy list (the manual setting, and each answer of WinHTTP's
// resolver) and the bypass list. Plain text, so they live outside the
// Windows back end and are tested on every system.
#include <string_view>
#include <vector>

#include "platform/http/proxy.h"

namespace http {

struct Url;

// The routes a Windows proxy list gives a URL of `scheme` ("http" or
// "https"), in the list's order. Entries are separated by ";" or blanks; an
// entry "scheme=proxy" applies to that scheme only, a bare one to every
// scheme. A proxy may start with "http://" and listens on 80 without a port;
// "DIRECT" is a direct route. Empty when no entry applies, which means direct.
// Raises http::Error for an entry that cannot be read, and when the list's
// only proxy for the scheme is a SOCKS one ("socks="), which the system would
// use and this client cannot: going around it would go around a meant proxy.
std::vector<Route> WindowsProxyRoutes(std::string_view list, std::string_view scheme);

// Whether the bypass list sends the URL direct. Entries are separated by ";"
// (blanks and commas also separate). An entry is a pattern where "*" stands
// for any run of characters, matched without regard to case against the host,
// or against "host:port" when it names a port; "scheme://" before it limits
// it to that scheme. "<local>" takes every host name without a dot.
bool WindowsBypassListsUrl(std::string_view bypass, const Url& url);

// Whether the system reaches the host directly whatever the settings say: a
// loopback host ("localhost" and the names below it, 127.0.0.0/8, ::1),
// unless the bypass list holds "<-loopback>". A proxy elsewhere would reach
// its own loopback, not ours.
bool WindowsAlwaysDirect(std::string_view bypass, std::string_view host);

}  // namespace http
