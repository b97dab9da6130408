#include <cstdlib>

#include "platform/http/proxy.h"

namespace http {

std::unique_ptr<ProxyFinder> SystemProxyFinder() {
  return EnvironmentProxyFinder([](const char* name) -> std::optional<std::string> {
    // Read once per request from the workers: getenv is safe while nothing
    // changes the environment, and the program never does.
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

std::unique_ptr<SystemProxyAuth> StartSystemProxyAuth(std::string_view, const std::string&) { return nullptr; }

}  // namespace http
