// The current user's proxy settings as WinHTTP reads them, written into the
// registry of the test's Wine prefix (or Windows session) and put back
// afterwards; and the system's Negotiate and NTLM.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "platform/os/unicode.h"
#include "tests/support/scripted_server.h"

namespace {

constexpr wchar_t kConnectionsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
constexpr wchar_t kSettingsValue[] = L"DefaultConnectionSettings";

// The flags of the settings blob.
constexpr std::uint32_t kDirect = 1, kManualProxy = 2, kScriptUrl = 4;

// DefaultConnectionSettings: a version, a counter, the flags, then the proxy,
// the bypass list and the script URL, each a length and its ANSI bytes.
std::string SettingsBlob(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                         const std::string& scriptUrl) {
  std::string blob;
  const auto put = [&blob](std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<char>((value >> shift) & 0xFF));
  };
  put(0x46);
  put(1);
  put(flags);
  for (const std::string* text : {&proxy, &bypass, &scriptUrl}) {
    put(static_cast<std::uint32_t>(text->size()));
    blob += *text;
  }
  return blob;
}

// The current user's connection settings for one test: what was there (or
// that nothing was) comes back when the test ends, however it ends.
class ConnectionSettings {
 public:
  ConnectionSettings() {
    LONG status = RegCreateKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                  nullptr, &key_, nullptr);
    if (status != ERROR_SUCCESS) throw std::runtime_error("RegCreateKeyEx: " + std::to_string(status));
    DWORD size = 0;
    status = RegQueryValueExW(key_, kSettingsValue, nullptr, &type_, nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return;
    saved_.resize(size);
    if (status == ERROR_SUCCESS) {
      status = RegQueryValueExW(key_, kSettingsValue, nullptr, &type_, saved_.data(), &size);
    }
    if (status != ERROR_SUCCESS) {
      RegCloseKey(key_);
      throw std::runtime_error("RegQueryValueEx: " + std::to_string(status));
    }
    hadValue_ = true;
  }

  ~ConnectionSettings() {
    const LONG status =
        hadValue_ ? RegSetValueExW(key_, kSettingsValue, 0, type_, saved_.data(), static_cast<DWORD>(saved_.size()))
                  : RegDeleteValueW(key_, kSettingsValue);
    if (status != ERROR_SUCCESS && !(status == ERROR_FILE_NOT_FOUND && !hadValue_)) {
      ADD_FAILURE() << "the proxy settings could not be put back: " << status;
    }
    RegCloseKey(key_);
  }

  ConnectionSettings(const ConnectionSettings&) = delete;
  ConnectionSettings& operator=(const ConnectionSettings&) = delete;

  void Write(const std::string& blob) {
    const LONG status = RegSetValueExW(key_, kSettingsValue, 0, REG_BINARY,
                                       reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()));
    ASSERT_EQ(status, ERROR_SUCCESS);
  }

 private:
  HKEY key_ = nullptr;
  DWORD type_ = REG_BINARY;
  std::vector<BYTE> saved_;
  bool hadValue_ = false;
};

std::vector<std::string> Names(const std::vector<http::Route>& routes) {
  std::vector<std::string> names;
  for (const http::Route& route : routes) names.push_back(route.Name());
  return names;
}

http::ProxyAnswer Ask(http::ProxyFinder& finder, const std::string& url) {
  return finder.RoutesFor(http::ParseUrl(os::Utf8ToUtf16(url)));
}

struct SettingsCase {
  const char* name;
  std::uint32_t flags;
  const char* proxy;
  const char* bypass;
  const char* url;
  std::vector<std::string> routes;
  const char* source;
};

// Manual settings: no resolver, no network.
TEST(SystemProxySettings, ManualProxyBypassListAndLoopback) {
  const SettingsCase cases[] = {
      {"nothing set", kDirect, "", "", "http://example.test/", {"direct"}, "none"},
      {"one proxy, http", kDirect | kManualProxy, "proxy.test:3128", "", "http://example.test/",
       {"proxy proxy.test:3128"}, "system settings"},
      {"one proxy, https", kDirect | kManualProxy, "proxy.test:3128", "", "https://example.test/",
       {"proxy proxy.test:3128"}, "system settings"},
      {"per scheme, http", kDirect | kManualProxy, "http=hp.test:8080;https=http://sp.test", "",
       "http://example.test/", {"proxy hp.test:8080"}, "system settings"},
      {"per scheme, https", kDirect | kManualProxy, "http=hp.test:8080;https=http://sp.test", "",
       "https://example.test:8443/", {"proxy sp.test:80"}, "system settings"},
      {"no proxy for the scheme", kDirect | kManualProxy, "http=hp.test:8080", "", "https://example.test/",
       {"direct"}, "system settings"},
      {"bypass entry", kDirect | kManualProxy, "proxy.test:3128", "*.intranet.test;<local>",
       "http://files.INTRANET.test/", {"direct"}, "system settings (bypass list)"},
      {"bypass <local>", kDirect | kManualProxy, "proxy.test:3128", "*.intranet.test;<local>", "http://fileserver/",
       {"direct"}, "system settings (bypass list)"},
      {"not bypassed", kDirect | kManualProxy, "proxy.test:3128", "*.intranet.test;<local>",
       "http://example.test/", {"proxy proxy.test:3128"}, "system settings"},
      {"loopback", kDirect | kManualProxy, "proxy.test:3128", "", "http://127.0.0.1:8080/", {"direct"},
       "system settings (loopback)"},
      {"loopback kept", kDirect | kManualProxy, "proxy.test:3128", "<-loopback>", "http://localhost:8080/",
       {"proxy proxy.test:3128"}, "system settings"},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSettings settings;
    settings.Write(SettingsBlob(c.flags, c.proxy, c.bypass, ""));
    const http::ProxyAnswer answer = Ask(*http::SystemProxyFinder(), c.url);
    EXPECT_EQ(Names(answer.routes), c.routes);
    EXPECT_EQ(answer.source, c.source);
    EXPECT_EQ(answer.error, "");
  }
}

TEST(SystemProxySettings, UnreadableProxyFailsTheRequestInsteadOfGoingAround) {
  ConnectionSettings settings;
  settings.Write(SettingsBlob(kDirect | kManualProxy, "proxy.test:99999", "", ""));
  const http::ProxyAnswer answer = Ask(*http::SystemProxyFinder(), "http://example.test/");
  EXPECT_TRUE(answer.routes.empty());
  EXPECT_NE(answer.error.find("bad port"), std::string::npos) << answer.error;
}

// The last host gets a port drawn at random each time the script runs: an
// answer given twice the same came from the finder's memory.
constexpr char kScript[] =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == \"proxied.test\") return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
    "  if (host == \"random.test\")\n"
    "    return \"PROXY 127.0.0.1:\" + (1024 + Math.floor(Math.random() * 60000));\n"
    "  return \"DIRECT\";\n"
    "}\n";

// The configuration script decides, per host, over the manual proxy; a host
// asked again, by three workers at once, gets the answer of the first time.
TEST(SystemProxySettings, ConfigurationScriptDecidesPerHost) {
  testing_support::ScriptedServer server;
  const std::string scriptUrl = server.BaseUrl() + "/proxy.pac";
  server.Allow("/proxy.pac", testing_support::ScriptedResponse::Ok(kScript, "application/x-ns-proxy-autoconfig"));
  ConnectionSettings settings;
  settings.Write(SettingsBlob(kDirect | kManualProxy | kScriptUrl, "manual.test:8080", "", scriptUrl));
  const std::unique_ptr<http::ProxyFinder> finder = http::SystemProxyFinder();

  const http::ProxyAnswer proxied = Ask(*finder, "http://proxied.test/a");
  ASSERT_EQ(proxied.error, "");
  ASSERT_FALSE(proxied.routes.empty());
  EXPECT_EQ(proxied.routes.front().Name(), "proxy 127.0.0.1:3128");
  EXPECT_EQ(proxied.source, "auto-configuration " + scriptUrl);
  EXPECT_EQ(server.Targets(), std::vector<std::string>{"/proxy.pac"});

  const http::ProxyAnswer direct = Ask(*finder, "https://direct.test/");
  EXPECT_EQ(Names(direct.routes), std::vector<std::string>{"direct"});
  EXPECT_EQ(direct.source, "auto-configuration " + scriptUrl);
  EXPECT_EQ(direct.error, "");

  const http::ProxyAnswer first = Ask(*finder, "http://random.test/a");
  ASSERT_EQ(first.routes.size(), 1u);
  EXPECT_EQ(first.routes.front().Name().rfind("proxy 127.0.0.1:", 0), 0u) << first.routes.front().Name();
  std::vector<http::ProxyAnswer> again(3);
  std::vector<std::thread> workers;
  for (http::ProxyAnswer& answer : again) {
    workers.emplace_back([&finder, &answer] { answer = Ask(*finder, "http://random.test/b"); });
  }
  for (std::thread& worker : workers) worker.join();
  for (const http::ProxyAnswer& answer : again) {
    EXPECT_EQ(Names(answer.routes), Names(first.routes));
    EXPECT_EQ(answer.source, first.source);
  }
}

// A script that cannot be fetched leaves the manual proxy, and the answer
// says why.
TEST(SystemProxySettings, MissingScriptFallsBackToTheManualProxy) {
  testing_support::ScriptedServer server;
  const std::string scriptUrl = server.BaseUrl() + "/missing.pac";
  server.Allow("/missing.pac", testing_support::ScriptedResponse::Status(404, "Not Found"));
  ConnectionSettings settings;
  settings.Write(SettingsBlob(kDirect | kManualProxy | kScriptUrl, "manual.test:8080", "", scriptUrl));
  const http::ProxyAnswer answer = Ask(*http::SystemProxyFinder(), "http://example.test/");
  EXPECT_EQ(Names(answer.routes), std::vector<std::string>{"proxy manual.test:8080"});
  EXPECT_EQ(answer.source.rfind("system settings (auto-configuration " + scriptUrl + " failed: ", 0), 0u)
      << answer.source;
  EXPECT_EQ(answer.error, "");
}

// The system's Negotiate and NTLM: an exchange that starts with a token, or
// no such scheme, or a failure that names the system's status; never a
// crash. Which of them depends on the system and its logon.
TEST(SystemProxyAuth, StartsAnExchangeOrSaysWhyNot) {
  for (const char* scheme : {"Negotiate", "NTLM", "ntlm"}) {
    SCOPED_TRACE(scheme);
    try {
      std::unique_ptr<http::SystemProxyAuth> auth = http::StartSystemProxyAuth(scheme, "proxy.test");
      if (!auth) {
        std::printf("%s: not offered by the system\n", scheme);
        continue;
      }
      const std::optional<std::string> token = http::Base64Decode(auth->Step({}));
      ASSERT_TRUE(token.has_value());
      ASSERT_FALSE(token->empty());
      std::printf("%s: first token of %zu bytes\n", scheme, token->size());
      // NTLM starts with its negotiate message; Negotiate wraps it or Kerberos.
      if (std::string_view(scheme) != "Negotiate") {
        EXPECT_EQ(token->substr(0, 9), std::string("NTLMSSP\0\1", 9));
      }
      EXPECT_THROW(auth->Step("not base64!"), http::Error);
    } catch (const http::Error& e) {
      std::printf("%s: %s\n", scheme, e.what());
      EXPECT_NE(std::string(e.what()).find("(0x"), std::string::npos) << e.what();
    }
  }
}

// An NTLM challenge as a proxy sends it: server challenge, target name
// "TEST" and the target information a version 2 answer needs.
std::string NtlmChallenge() {
  std::string message("NTLMSSP\0", 8);
  const auto put16 = [&message](unsigned value) {
    message.push_back(static_cast<char>(value & 0xFF));
    message.push_back(static_cast<char>((value >> 8) & 0xFF));
  };
  const auto put32 = [&put16](std::uint32_t value) {
    put16(value & 0xFFFF);
    put16(value >> 16);
  };
  const std::string name("T\0E\0S\0T\0", 8);
  const std::string info = std::string("\2\0\10\0", 4) + name + std::string("\1\0\10\0", 4) + name +
                           std::string("\0\0\0\0", 4);
  put32(2);
  put16(8), put16(8), put32(48);  // target name
  // Unicode, request target, NTLM, always sign, extended session security,
  // target information, 128-bit, 56-bit.
  put32(0x00000001 | 0x00000004 | 0x00000200 | 0x00008000 | 0x00080000 | 0x00800000 | 0x20000000 | 0x80000000);
  message += std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF", 8);  // server challenge
  message += std::string(8, '\0');
  put16(static_cast<unsigned>(info.size())), put16(static_cast<unsigned>(info.size())), put32(56);
  return message + name + info;
}

// A password the user saved in the system for the proxy, for one test: the
// system answers with it where no domain logon is there to answer (under
// Wine, through Samba's ntlm_auth without a domain).
class SavedProxyPassword {
 public:
  explicit SavedProxyPassword(const wchar_t* host) : host_(host) {
    static const wchar_t kPassword[] = L"proxy password";
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_DOMAIN_PASSWORD;
    credential.TargetName = const_cast<wchar_t*>(host);
    credential.UserName = const_cast<wchar_t*>(L"TEST\\tester");
    credential.CredentialBlob = reinterpret_cast<BYTE*>(const_cast<wchar_t*>(kPassword));
    credential.CredentialBlobSize = sizeof kPassword - sizeof(wchar_t);
    credential.Persist = CRED_PERSIST_SESSION;
    saved_ = CredWriteW(&credential, 0) != FALSE;
    if (!saved_) ADD_FAILURE() << "CredWrite: " << GetLastError();
  }
  ~SavedProxyPassword() {
    if (saved_ && !CredDeleteW(host_, CRED_TYPE_DOMAIN_PASSWORD, 0)) ADD_FAILURE() << "CredDelete: " << GetLastError();
  }
  SavedProxyPassword(const SavedProxyPassword&) = delete;
  SavedProxyPassword& operator=(const SavedProxyPassword&) = delete;

 private:
  const wchar_t* host_;
  bool saved_ = false;
};

// The whole exchange on the client's side: the negotiate message, then the
// answer to the proxy's challenge, after which the exchange is complete.
TEST(SystemProxyAuth, NtlmAnswersTheProxysChallenge) {
  SavedProxyPassword password(L"proxy.test");
  std::unique_ptr<http::SystemProxyAuth> auth = http::StartSystemProxyAuth("NTLM", "proxy.test");
  // Under Wine, NTLM needs Samba's ntlm_auth (package winbind).
  if (!auth) GTEST_SKIP() << "the system offers no NTLM";
  const std::optional<std::string> negotiate = http::Base64Decode(auth->Step({}));
  ASSERT_TRUE(negotiate.has_value());
  EXPECT_EQ(negotiate->substr(0, 12), std::string("NTLMSSP\0\1\0\0\0", 12));
  const std::optional<std::string> answer = http::Base64Decode(auth->Step(http::Base64Encode(NtlmChallenge())));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->substr(0, 12), std::string("NTLMSSP\0\3\0\0\0", 12));
  EXPECT_GT(answer->size(), 64u);
  try {
    auth->Step(http::Base64Encode(NtlmChallenge()));
    ADD_FAILURE() << "a step after the complete exchange was taken";
  } catch (const http::Error& e) {
    EXPECT_NE(std::string(e.what()).find("complete"), std::string::npos) << e.what();
  }
}

std::string HeaderOf(const std::string& request, const std::string& name) {
  const std::size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

testing_support::ScriptedResponse ProxyChallenge(const std::string& challenges) {
  testing_support::ScriptedResponse response;
  response.raw = "HTTP/1.1 407 Proxy Authentication Required\r\n" + challenges + "Content-Length: 0\r\n\r\n";
  response.close = false;
  return response;
}

// The bytes of the NTLM message a Proxy-Authorization header carries, or
// nothing when it carries none.
std::string NtlmMessageOf(const std::string& header) {
  if (header.rfind("NTLM ", 0) != 0) return {};
  return http::Base64Decode(header.substr(5)).value_or(std::string());
}

// One proxy asking for NTLM, reached with the system's own NTLM and the
// credentials the test saved for it: named by the user's settings it gets
// the whole exchange, as the browser's proxy would; named by AutoUpdate.proxy
// (which anyone able to write to the installation folder could have planted)
// it gets no token of it, and the request fails with the reason.
TEST(SystemProxyAuth, OnlyTheProxyOfTheUsersSettingsGetsTheLogonsNtlm) {
  SavedProxyPassword password(L"127.0.0.1");
  if (!http::StartSystemProxyAuth("NTLM", "127.0.0.1")) GTEST_SKIP() << "the system offers no NTLM";
  testing_support::ScriptedServer proxy;
  const std::string where = "127.0.0.1:" + std::to_string(proxy.port());
  ConnectionSettings settings;
  settings.Write(SettingsBlob(kDirect | kManualProxy, where, "", ""));
  const std::unique_ptr<http::ProxyFinder> system = http::SystemProxyFinder();
  const std::unique_ptr<http::ProxyFinder> file =
      http::FixedProxyFinder(http::ParseProxySetting("http://" + where, 80), "AutoUpdate.proxy");
  http::Client client;
  client.ConnectTimeout = 10000;
  client.ReadTimeout = 30000;
  http::BoundedStringSink sink(1024);

  proxy.Expect("http://example.test/a", ProxyChallenge("Proxy-Authenticate: NTLM\r\n"));
  proxy.Expect("http://example.test/a",
               ProxyChallenge("Proxy-Authenticate: NTLM " + http::Base64Encode(NtlmChallenge()) + "\r\n"));
  proxy.Expect("http://example.test/a", testing_support::ScriptedResponse::Ok("through"));
  client.proxies = system.get();
  const http::Result through = client.Get(u"http://example.test/a", sink);
  ASSERT_TRUE(through) << through.error;
  EXPECT_EQ(sink.body, "through");
  std::vector<std::string> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(NtlmMessageOf(HeaderOf(requests[1], "Proxy-Authorization")).substr(0, 12),
            std::string("NTLMSSP\0\1\0\0\0", 12));
  EXPECT_EQ(NtlmMessageOf(HeaderOf(requests[2], "Proxy-Authorization")).substr(0, 12),
            std::string("NTLMSSP\0\3\0\0\0", 12));

  // Only the first request: an answer with a token would be a second one.
  proxy.Expect("http://example.test/b",
               ProxyChallenge("Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"));
  client.proxies = file.get();
  const http::Result refused = client.Get(u"http://example.test/b", sink);
  EXPECT_EQ(refused.failure, http::Failure::Connect);
  EXPECT_NE(refused.error.find("proxy wants the logon's NTLM/Negotiate credentials, which are given only to "
                               "proxies of the system's settings, not to one named by AutoUpdate.proxy "
                               "(schemes offered: Negotiate, NTLM)"),
            std::string::npos)
      << refused.error;
  requests = proxy.Requests();
  EXPECT_EQ(requests.size(), 4u);
  for (std::size_t i = 3; i < requests.size(); ++i) {
    EXPECT_EQ(HeaderOf(requests[i], "Proxy-Authorization"), "") << requests[i];
  }
}

TEST(SystemProxyAuth, OffersNoOtherScheme) {
  for (const char* scheme : {"Basic", "Digest", "Kerberos", ""}) {
    SCOPED_TRACE(scheme);
    EXPECT_EQ(http::StartSystemProxyAuth(scheme, "proxy.test"), nullptr);
  }
}

}  // namespace
