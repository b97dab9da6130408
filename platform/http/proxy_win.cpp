// The current user's proxy settings as the browser sees them: the manual
// proxy with its bypass list, and automatic detection and the configuration
// script, which WinHTTP's resolver runs for each URL.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "platform/http/ascii.h"
#include "platform/http/http_client.h"
#include "platform/http/proxy.h"
#include "platform/http/proxy_lists.h"
#include "platform/http/url.h"
#include "platform/os/system_message_win.h"
#include "platform/os/unicode.h"

namespace http {
namespace {

std::string FromWide(const wchar_t* text) {
  return text == nullptr ? std::string() : os::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

std::wstring ToWide(const std::string& text) {
  const std::u16string wide = os::Utf8ToUtf16(text);
  return std::wstring(wide.begin(), wide.end());
}

// WinHTTP keeps the texts of its own errors out of the system's table: the
// names of those its resolver gives, with the number.
std::string WinHttpErrorText(DWORD code) {
  static const struct {
    DWORD code;
    const char* name;
  } kNames[] = {
      {ERROR_WINHTTP_AUTODETECTION_FAILED, "ERROR_WINHTTP_AUTODETECTION_FAILED"},
      {ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT, "ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT"},
      {ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT, "ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT"},
      {ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE, "ERROR_WINHTTP_UNHANDLED_SCRIPT_TYPE"},
      {ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR, "ERROR_WINHTTP_SCRIPT_EXECUTION_ERROR"},
      {ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR, "ERROR_WINHTTP_AUTO_PROXY_SERVICE_ERROR"},
      {ERROR_WINHTTP_LOGIN_FAILURE, "ERROR_WINHTTP_LOGIN_FAILURE"},
      {ERROR_WINHTTP_INVALID_URL, "ERROR_WINHTTP_INVALID_URL"},
      {ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "ERROR_WINHTTP_UNRECOGNIZED_SCHEME"},
      {ERROR_WINHTTP_TIMEOUT, "ERROR_WINHTTP_TIMEOUT"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, "ERROR_WINHTTP_NAME_NOT_RESOLVED"},
      {ERROR_WINHTTP_CANNOT_CONNECT, "ERROR_WINHTTP_CANNOT_CONNECT"},
      {ERROR_WINHTTP_INTERNAL_ERROR, "ERROR_WINHTTP_INTERNAL_ERROR"},
  };
  std::string text;
  for (const auto& known : kNames) {
    if (known.code == code) text = known.name;
  }
  if (text.empty()) text = os::SystemMessage(code);
  return (text.empty() ? std::string("error") : text) + " (error " + std::to_string(code) + ")";
}

// What WinHTTP hands over, freed with GlobalFree.
struct UserSettings : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  UserSettings() : WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{} {}
  ~UserSettings() {
    for (LPWSTR text : {lpszAutoConfigUrl, lpszProxy, lpszProxyBypass}) {
      if (text != nullptr) GlobalFree(text);
    }
  }
  UserSettings(const UserSettings&) = delete;
  UserSettings& operator=(const UserSettings&) = delete;
};

struct ResolverAnswer : WINHTTP_PROXY_INFO {
  ResolverAnswer() : WINHTTP_PROXY_INFO{} {}
  ~ResolverAnswer() {
    for (LPWSTR text : {lpszProxy, lpszProxyBypass}) {
      if (text != nullptr) GlobalFree(text);
    }
  }
  ResolverAnswer(const ResolverAnswer&) = delete;
  ResolverAnswer& operator=(const ResolverAnswer&) = delete;
};

ProxyAnswer Direct(std::string source) { return {{Route{}}, std::move(source), {}}; }

// The routes of a proxy list; a list that cannot be followed fails the
// request, with `what` before the reason.
ProxyAnswer FromList(const std::string& list, const Url& url, std::string source, const std::string& what) {
  ProxyAnswer answer;
  answer.source = std::move(source);
  try {
    answer.routes = WindowsProxyRoutes(list, url.Scheme());
    for (Route& route : answer.routes) {
      if (route.proxy) route.proxy->namedBySystem = true;
    }
    if (answer.routes.empty()) answer.routes.push_back(Route{});
  } catch (const Error& e) {
    answer.error = what + ": " + e.what();
  }
  return answer;
}

class WinHttpProxyFinder : public ProxyFinder {
 public:
  WinHttpProxyFinder() {
    UserSettings settings;
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings)) {
      const DWORD error = GetLastError();
      // No settings stored for this user: nothing to follow.
      if (error != ERROR_FILE_NOT_FOUND) {
        readError_ = "WinHttpGetIEProxyConfigForCurrentUser: " + WinHttpErrorText(error);
      }
      return;
    }
    autoDetect_ = settings.fAutoDetect != FALSE;
    scriptUrl_ = FromWide(settings.lpszAutoConfigUrl);
    proxy_ = FromWide(settings.lpszProxy);
    bypass_ = FromWide(settings.lpszProxyBypass);
  }

  ~WinHttpProxyFinder() override {
    if (session_ != nullptr) WinHttpCloseHandle(session_);
  }

  // One at a time: a first detection may take seconds, and the workers
  // waiting for it then take its answer rather than detecting again.
  ProxyAnswer RoutesFor(const Url& url) override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string host = url.host;
    std::transform(host.begin(), host.end(), host.begin(), AsciiLower);
    const auto key = std::make_tuple(url.secure, std::move(host), url.port);
    if (const auto found = answers_.find(key); found != answers_.end()) return found->second;
    ProxyAnswer answer = Resolve(url);
    answers_.emplace(key, answer);
    return answer;
  }

 private:
  ProxyAnswer Resolve(const Url& url) {
    if (!readError_.empty()) return {{}, "system settings", readError_};
    if (!autoDetect_ && scriptUrl_.empty() && proxy_.empty()) return Direct("none");
    if (WindowsAlwaysDirect(bypass_, url.host)) return Direct("system settings (loopback)");

    // The resolver first, as the browser does; the manual proxy when it
    // finds no script or cannot run it.
    std::string notes;
    if (autoDetect_) {
      if (autoDetectFailure_.empty()) {
        std::optional<ProxyAnswer> answer =
            AskResolver(url, WINHTTP_AUTOPROXY_AUTO_DETECT, nullptr, "auto-detection", autoDetectFailure_);
        if (answer) return *answer;
      }
      notes = autoDetectFailure_;
    }
    if (!scriptUrl_.empty()) {
      const std::wstring script = ToWide(scriptUrl_);
      std::string failure;
      std::optional<ProxyAnswer> answer = AskResolver(url, WINHTTP_AUTOPROXY_CONFIG_URL, script.c_str(),
                                                      "auto-configuration " + scriptUrl_, failure);
      if (answer) return *answer;
      notes += (notes.empty() ? "" : "; ") + failure;
    }
    const bool bypassed = !proxy_.empty() && WindowsBypassListsUrl(bypass_, url);
    if (bypassed) notes += notes.empty() ? "bypass list" : "; bypass list";
    const std::string source = notes.empty() ? "system settings" : "system settings (" + notes + ")";
    if (proxy_.empty() || bypassed) return Direct(source);
    return FromList(proxy_, url, source, "system proxy setting");
  }

  // The resolver's answer for the URL, or nothing with the reason in
  // `failure` when the script cannot be found or run.
  std::optional<ProxyAnswer> AskResolver(const Url& url, DWORD flags, const wchar_t* scriptUrl,
                                         const std::string& source, std::string& failure) {
    if (session_ == nullptr) {
      session_ = WinHttpOpen(L"RER updater", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
      if (session_ == nullptr) {
        failure = source + " failed: WinHttpOpen: " + WinHttpErrorText(GetLastError());
        return std::nullopt;
      }
    }
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = flags;
    if (flags == WINHTTP_AUTOPROXY_AUTO_DETECT) {
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.lpszAutoConfigUrl = scriptUrl;
    // A script behind the company's own logon is fetched with the user's.
    options.fAutoLogonIfChallenged = TRUE;
    // The path never changes a route here: answers are kept per scheme,
    // host and port.
    const std::wstring target = ToWide(std::string(url.Scheme()) + "://" + url.HostHeader() + "/");
    ResolverAnswer info;
    if (!WinHttpGetProxyForUrl(session_, target.c_str(), &options, &info)) {
      const DWORD error = GetLastError();
      failure = error == ERROR_WINHTTP_AUTODETECTION_FAILED && flags == WINHTTP_AUTOPROXY_AUTO_DETECT
                    ? "auto-detection found no script"
                    : source + " failed: " + WinHttpErrorText(error);
      return std::nullopt;
    }
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NO_PROXY || info.lpszProxy == nullptr) return Direct(source);
    if (info.lpszProxyBypass != nullptr && WindowsBypassListsUrl(FromWide(info.lpszProxyBypass), url)) {
      return Direct(source + " (bypass list)");
    }
    return FromList(FromWide(info.lpszProxy), url, source, source + " gave a proxy that cannot be used");
  }

  std::mutex mutex_;
  // The settings, read once for the run.
  std::string readError_;
  bool autoDetect_ = false;
  std::string scriptUrl_;
  std::string proxy_;
  std::string bypass_;
  // Opened for the first question to the resolver.
  HINTERNET session_ = nullptr;
  // Why detection failed; once it has, it is not tried again in the run.
  std::string autoDetectFailure_;
  std::map<std::tuple<bool, std::string, std::uint16_t>, ProxyAnswer> answers_;
};

}  // namespace

std::unique_ptr<ProxyFinder> SystemProxyFinder() { return std::make_unique<WinHttpProxyFinder>(); }

}  // namespace http
