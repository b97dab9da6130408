#include "platform/http/proxy.h"

namespace http {

// Placeholder until the WinHTTP resolver lands: no proxy, as before.
std::unique_ptr<ProxyFinder> SystemProxyFinder() { return FixedProxyFinder(Route{}, "none"); }

std::unique_ptr<SystemProxyAuth> StartSystemProxyAuth(std::string_view, const std::string&) { return nullptr; }

}  // namespace http
