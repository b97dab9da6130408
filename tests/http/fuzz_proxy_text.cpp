// libFuzzer target: the texts of proxies that come from outside the program
// (a proxy's Proxy-Authenticate values, proxy settings, no_proxy lists,
// base64 tokens) are read without crashing or reading out of bounds, and
// what is accepted holds together.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // Header values, one per line.
      std::vector<std::string> values;
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        values.emplace_back(text.substr(start, end - start));
        start = end + 1;
      }
      for (const http::AuthChallenge& c : http::ParseChallenges(values)) {
        if (c.scheme.empty()) __builtin_trap();
      }
      break;
    }
    case 1:
      try {
        const http::Route route = http::ParseProxySetting(text, 80);
        if (route.proxy && (route.proxy->connectHost.empty() || route.proxy->port == 0)) __builtin_trap();
      } catch (const http::Error&) {
      }
      break;
    case 2: {
      const std::size_t cut = std::min(text.find('\n'), text.size());
      (void)http::NoProxyListsHost(text.substr(0, cut), text.substr(std::min(cut + 1, text.size())));
      break;
    }
    default:
      if (const std::optional<std::string> bytes = http::Base64Decode(text)) {
        if (http::Base64Encode(*bytes) != text) __builtin_trap();
      }
      break;
  }
  return 0;
}
