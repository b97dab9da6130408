// Proxies: reading the settings (a proxy URL, the environment, no_proxy),
// the challenges of a 407, and whole requests through the scripted server
// standing in for the proxy on 127.0.0.1.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/proxy.h"
#include "platform/http/url.h"
#include "tests/support/scripted_server.h"

namespace {

using testing_support::ScriptedResponse;
using testing_support::ScriptedServer;

TEST(ProxySetting, ReadsAProxyUrlOrDirect) {
  const struct {
    const char* text;
    bool direct;
    const char* host;
    const char* connectHost;
    int port;
    bool credentials;
    const char* user;
    const char* password;
  } cases[] = {
      {"direct", true, "", "", 0, false, "", ""},
      {"  DIRECT\r\n", true, "", "", 0, false, "", ""},
      {"http://proxy.example:8080", false, "proxy.example", "proxy.example", 8080, false, "", ""},
      {"HTTP://proxy.example:8080/", false, "proxy.example", "proxy.example", 8080, false, "", ""},
      {"proxy.example", false, "proxy.example", "proxy.example", 1234, false, "", ""},
      {"http://[::1]:3128", false, "[::1]", "::1", 3128, false, "", ""},
      {"http://u%40corp:p%3Aw@10.0.0.1:3128", false, "10.0.0.1", "10.0.0.1", 3128, true, "u@corp", "p:w"},
      {"http://user@10.0.0.1", false, "10.0.0.1", "10.0.0.1", 1234, true, "user", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const http::Route route = http::ParseProxySetting(c.text, 1234);
    ASSERT_EQ(!route.proxy, c.direct);
    if (c.direct) continue;
    EXPECT_EQ(route.proxy->host, c.host);
    EXPECT_EQ(route.proxy->connectHost, c.connectHost);
    EXPECT_EQ(route.proxy->port, c.port);
    EXPECT_EQ(route.proxy->hasCredentials, c.credentials);
    EXPECT_EQ(route.proxy->user, c.user);
    EXPECT_EQ(route.proxy->password, c.password);
  }
}

TEST(ProxySetting, RefusesWhatItCannotUseWithoutShowingCredentials) {
  for (const char* text : {"", "socks5://proxy:1080", "https://proxy:443", "http://proxy:0", "http://proxy:65536",
                           "http://proxy:80/path", "http://[::1", "http://:8080", "http://u:secret@proxy:x",
                           "http://proxy name:80", "http://pröxy:80"}) {
    SCOPED_TRACE(text);
    try {
      http::ParseProxySetting(text, 80);
      ADD_FAILURE() << "accepted";
    } catch (const http::Error& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

TEST(NoProxy, ListsHostsAsCurlDoes) {
  const struct {
    const char* list;
    const char* host;
    bool listed;
  } cases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "a.example.com", true},
      {".example.com", "a.b.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"EXAMPLE.com", "Example.COM", true},
      {"other, example.com ,more", "example.com", true},
      {"other example.com", "example.com", true},
      {"example.com:8080", "example.com", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.30", false},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"::1", "[::1]", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "[fd12::5]", true},
      {"fd00::/8", "[fe80::1]", false},
      {"", "example.com", false},
      {",,", "example.com", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::NoProxyListsHost(c.list, c.host), c.listed) << "'" << c.list << "' for " << c.host;
  }
}

http::Url UrlOf(const char16_t* text) { return http::ParseUrl(text); }

TEST(EnvironmentProxies, TakeCurlsVariablesInCurlsOrder) {
  using Env = std::map<std::string, std::string>;
  const struct {
    const char* name;
    Env env;
    const char16_t* url;
    const char* route;  // "direct", "proxy host:port" or "error"
  } cases[] = {
      {"nothing set", {}, u"http://h/x", "direct"},
      {"http_proxy for http", {{"http_proxy", "p1:81"}}, u"http://h/x", "proxy p1:81"},
      {"http_proxy not for https", {{"http_proxy", "p1:81"}}, u"https://h/x", "direct"},
      {"https_proxy for https", {{"https_proxy", "http://p2:82"}}, u"https://h/x", "proxy p2:82"},
      {"upper case too", {{"HTTPS_PROXY", "p3:83"}}, u"https://h/x", "proxy p3:83"},
      {"lower case wins", {{"http_proxy", "lo:1"}, {"HTTP_PROXY", "up:2"}}, u"http://h/x", "proxy lo:1"},
      {"an empty lower case is unset", {{"http_proxy", ""}, {"HTTP_PROXY", "up:2"}}, u"http://h/x", "proxy up:2"},
      {"all_proxy when the scheme's is unset", {{"all_proxy", "all:3"}}, u"https://h/x", "proxy all:3"},
      {"the scheme's before all_proxy", {{"all_proxy", "all:3"}, {"http_proxy", "p:4"}}, u"http://h/x", "proxy p:4"},
      {"no port: 1080", {{"http_proxy", "p"}}, u"http://h/x", "proxy p:1080"},
      {"no_proxy", {{"http_proxy", "p:4"}, {"no_proxy", "h"}}, u"http://h/x", "direct"},
      {"NO_PROXY", {{"http_proxy", "p:4"}, {"NO_PROXY", ".corp"}}, u"http://a.corp/x", "direct"},
      {"no_proxy for others", {{"http_proxy", "p:4"}, {"no_proxy", "other"}}, u"http://h/x", "proxy p:4"},
      {"no_proxy *", {{"https_proxy", "p:4"}, {"no_proxy", "*"}}, u"https://h/x", "direct"},
      {"unusable", {{"http_proxy", "socks5://p:4"}}, u"http://h/x", "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Env env = c.env;
    auto finder = http::EnvironmentProxyFinder([env](const char* name) -> std::optional<std::string> {
      const auto found = env.find(name);
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
    const http::ProxyAnswer answer = finder->RoutesFor(UrlOf(c.url));
    if (std::string(c.route) == "error") {
      EXPECT_TRUE(answer.routes.empty());
      EXPECT_NE(answer.error.find("http_proxy"), std::string::npos) << answer.error;
      continue;
    }
    ASSERT_EQ(answer.routes.size(), 1u) << answer.error;
    EXPECT_EQ(answer.routes[0].Name(), c.route) << answer.source;
  }
}

TEST(ProxyChallenges, SplitsSchemesFromTheirParameters) {
  const std::vector<http::AuthChallenge> challenges = http::ParseChallenges(
      {"Negotiate, NTLM", "Basic realm=\"corp, main\", charset=\"UTF-8\"", "NTLM TlRMTVNTUAACAAAA==",
       "Digest realm=\"x\", qop=\"auth\", nonce=abc, Basic realm=y"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Negotiate", ""},
      {"NTLM", ""},
      {"Basic", "realm=\"corp, main\", charset=\"UTF-8\""},
      {"NTLM", "TlRMTVNTUAACAAAA=="},
      {"Digest", "realm=\"x\", qop=\"auth\", nonce=abc"},
      {"Basic", "realm=y"},
  };
  ASSERT_EQ(challenges.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(challenges[i].scheme, expected[i].first) << i;
    EXPECT_EQ(challenges[i].data, expected[i].second) << i;
  }
}

TEST(ProxyChallenges, Base64RoundTripsAndRefusesWhatIsNot) {
  for (const std::string& bytes : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                                  std::string("foob"), std::string("\0\xff\x10\x80", 4)}) {
    EXPECT_EQ(http::Base64Decode(http::Base64Encode(bytes)), bytes);
  }
  EXPECT_EQ(http::Base64Encode("user:pass"), "dXNlcjpwYXNz");
  for (const char* text : {"abc", "ab=c", "a===", "ab!d", "=abc", "QR==", "QUJ="}) EXPECT_FALSE(http::Base64Decode(text)) << text;
}

// A finder that always answers these routes.
class Routes : public http::ProxyFinder {
 public:
  explicit Routes(std::vector<http::Route> routes) : routes_(std::move(routes)) {}
  http::ProxyAnswer RoutesFor(const http::Url&) override { return {routes_, "test", {}}; }

 private:
  std::vector<http::Route> routes_;
};

http::Route ProxyAt(std::uint16_t port, const char* credentials = nullptr) {
  return http::ParseProxySetting(std::string("http://") + (credentials ? credentials : "") + "127.0.0.1:" +
                                     std::to_string(port),
                                 80);
}

// A proxy of the system's settings, which alone gets the logon's own
// Negotiate or NTLM.
http::Route SystemProxyAt(std::uint16_t port) {
  http::Route route = ProxyAt(port);
  route.proxy->namedBySystem = true;
  return route;
}

// The system's Negotiate/NTLM, scripted: each step answers "step<N>:" and
// the proxy's token.
class ScriptedSystemAuth : public http::SystemProxyAuth {
 public:
  std::string Step(std::string_view proxyToken) override {
    ++steps;
    return http::Base64Encode("step" + std::to_string(steps) + ":" + std::string(proxyToken));
  }
  int steps = 0;
};

// NTLM works; Negotiate is missing, or (`negotiateFails`) cannot get
// credentials, as for a user without a Kerberos ticket.
http::SystemProxyAuthFactory ScriptedFactory(std::vector<std::string>* asked, bool negotiateFails = false) {
  return [asked, negotiateFails](std::string_view scheme,
                                 const std::string& host) -> std::unique_ptr<http::SystemProxyAuth> {
    asked->push_back(std::string(scheme) + "@" + host);
    if (scheme == "Negotiate" && negotiateFails) throw http::Error("SEC_E_NO_CREDENTIALS (0x8009030E)");
    if (scheme != "NTLM") return nullptr;
    return std::make_unique<ScriptedSystemAuth>();
  };
}

std::string HeaderOf(const std::string& request, const std::string& name) {
  const std::size_t at = request.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 4;
  return request.substr(start, request.find("\r\n", start) - start);
}

ScriptedResponse Challenge(const std::string& schemes, bool keepAlive = true) {
  ScriptedResponse response;
  response.raw = "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + schemes +
                 "\r\nContent-Length: 6\r\n" + (keepAlive ? "" : "Connection: close\r\n") + "\r\ndenied";
  response.close = !keepAlive;
  return response;
}

class StringSink : public http::BodySink {
 public:
  void Write(const char* data, std::size_t size) override { body.append(data, size); }
  std::string body;
};

class ThroughProxy : public testing::Test {
 protected:
  ThroughProxy() {
    client.ConnectTimeout = 10000;
    client.ReadTimeout = 30000;
    client.systemAuth = ScriptedFactory(&asked);
  }
  http::Result Get(const std::u16string& url, http::ProxyFinder& finder) {
    client.proxies = &finder;
    sink.body.clear();
    return client.Get(url, sink);
  }

  ScriptedServer proxy;
  http::Client client;
  StringSink sink;
  std::vector<std::string> asked;
};

// Plain http goes to the proxy with the absolute URL as its target; every
// other byte is the request sent straight to a server, a resumed download's
// headers included.
TEST_F(ThroughProxy, PlainHttpNamesTheWholeUrlAndKeepsTheOtherBytes) {
  proxy.Expect("http://origin.example:8080/upd/a.dll.html?x=1", ScriptedResponse::Ok("body"));
  Routes finder({ProxyAt(proxy.port())});
  client.extraHeaders = {{"Range", "bytes=5-"}, {"If-Range", "\"v1\""}};
  const http::Result result = Get(u"http://origin.example:8080/upd/a.dll.html?x=1", finder);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(sink.body, "body");
  EXPECT_EQ(result.route, "proxy 127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(result.routeSource, "test");
  std::string direct = http::BuildGetRequest(http::ParseUrl(u"http://origin.example:8080/upd/a.dll.html?x=1"),
                                             client.extraHeaders);
  direct.replace(direct.find("/upd/"), 0, "http://origin.example:8080");
  EXPECT_EQ(proxy.Requests().at(0), direct);
}

TEST_F(ThroughProxy, BasicCredentialsGoWithTheFirstRequestAndARefusalIsAFailedConnection) {
  proxy.Expect("http://h/a", ScriptedResponse::Ok("fine"));
  proxy.Expect("http://h/b", Challenge("Basic realm=\"corp\""));
  Routes finder({ProxyAt(proxy.port(), "user:pa%3Ass@")});
  ASSERT_TRUE(Get(u"http://h/a", finder));
  EXPECT_EQ(HeaderOf(proxy.Requests().at(0), "Proxy-Authorization"), http::BasicAuthorization("user", "pa:ss"));

  const http::Result refused = Get(u"http://h/b", finder);
  EXPECT_EQ(refused.failure, http::Failure::Connect);
  EXPECT_EQ(refused.status, 407);
  EXPECT_NE(refused.error.find("refused the Basic credentials"), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find("schemes offered: Basic"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.find("pa:ss"), std::string::npos) << refused.error;
  EXPECT_TRUE(sink.body.empty());
}

TEST_F(ThroughProxy, AChallengeNothingCanAnswerNamesTheSchemesOffered) {
  proxy.Expect("http://h/a", Challenge("Basic realm=\"corp\", Digest realm=\"corp\", nonce=\"1\""));
  Routes finder({ProxyAt(proxy.port())});
  const http::Result result = Get(u"http://h/a", finder);
  EXPECT_EQ(result.failure, http::Failure::Connect);
  EXPECT_NE(result.error.find("cannot be given (schemes offered: Basic, Digest)"), std::string::npos)
      << result.error;
  EXPECT_EQ(proxy.Requests().size(), 1u);
}

// NTLM's three steps on one connection: the proxy's token reaches the second
// step, whose answer goes on the connection that carried it.
TEST_F(ThroughProxy, TheSystemsNtlmRunsItsStepsOnOneConnection) {
  proxy.Expect("http://h/a", Challenge("Negotiate, NTLM, Basic realm=\"x\""));
  proxy.Expect("http://h/a", Challenge("NTLM Y2hhbGxlbmdl"));
  proxy.Expect("http://h/a", ScriptedResponse::KeepAlive("through"));
  Routes finder({SystemProxyAt(proxy.port())});
  const http::Result result = Get(u"http://h/a", finder);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(sink.body, "through");
  EXPECT_EQ(proxy.Connections(), 1u);
  const std::vector<std::string> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(HeaderOf(requests[0], "Proxy-Authorization"), "");
  EXPECT_EQ(HeaderOf(requests[1], "Proxy-Authorization"), "NTLM " + http::Base64Encode("step1:"));
  EXPECT_EQ(HeaderOf(requests[2], "Proxy-Authorization"), "NTLM " + http::Base64Encode("step2:Y2hhbGxlbmdl"));
  // Negotiate was asked for first and is not there; NTLM is.
  EXPECT_EQ(asked, (std::vector<std::string>{"Negotiate@127.0.0.1", "NTLM@127.0.0.1"}));
}

TEST_F(ThroughProxy, ANegotiateTheSystemCannotStartGivesWayToNtlm) {
  client.systemAuth = ScriptedFactory(&asked, /*negotiateFails=*/true);
  proxy.Expect("http://h/a", Challenge("Negotiate, NTLM"));
  proxy.Expect("http://h/a", Challenge("NTLM Y2hhbGxlbmdl"));
  proxy.Expect("http://h/a", ScriptedResponse::KeepAlive("through"));
  Routes finder({SystemProxyAt(proxy.port())});
  const http::Result result = Get(u"http://h/a", finder);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(HeaderOf(proxy.Requests().at(1), "Proxy-Authorization"), "NTLM " + http::Base64Encode("step1:"));

  // Offered alone, its failure is the request's reason.
  proxy.Expect("http://h/b", Challenge("Negotiate"));
  const http::Result refused = Get(u"http://h/b", finder);
  EXPECT_EQ(refused.failure, http::Failure::Connect);
  EXPECT_NE(refused.error.find("the system could not give (schemes offered: Negotiate); Negotiate: SEC_E_NO_CREDENTIALS"),
            std::string::npos)
      << refused.error;
}

// The logon's own exchange goes only to a proxy of the system's settings
// (on Linux the environment): one named by AutoUpdate.proxy, a file anyone
// who can write to the installation folder may have planted, never gets a
// token of it, over http or for a tunnel, and gets at most the Basic
// credentials the file names.
TEST_F(ThroughProxy, OnlyAProxyOfTheSystemsSettingsGetsTheLogonsExchange) {
  const struct {
    const char* name;
    bool fromFile;  // else from the environment
    const char16_t* url;
    const char* target;
    const char* credentials;
    const char* challenge;
    const char* offered;
  } cases[] = {
      {"file, http", true, u"http://h/a", "http://h/a", "", "Negotiate, NTLM", "Negotiate, NTLM"},
      {"file, tunnel", true, u"https://h/a", "h:443", "", "NTLM", "NTLM"},
      {"file with Basic", true, u"http://h/a", "http://h/a", "u:p@", "NTLM", "NTLM"},
      {"file, Basic offered too", true, u"http://h/a", "http://h/a", "", "Negotiate, NTLM, Basic realm=\"x\"",
       "Negotiate, NTLM, Basic"},
      {"system, http", false, u"http://h/a", "http://h/a", "", "Negotiate, NTLM", ""},
      {"system, tunnel", false, u"https://h/a", "h:443", "", "NTLM", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked.clear();
    ScriptedServer server;
    server.Expect(c.target, Challenge(c.challenge));
    if (!c.fromFile) {
      server.Expect(c.target, Challenge("NTLM Y2hhbGxlbmdl"));
      server.Expect(c.target, ScriptedResponse::Status(403, "Forbidden"));
    }
    const std::string setting = std::string("http://") + c.credentials + "127.0.0.1:" + std::to_string(server.port());
    const auto environment = [&setting](const char*) -> std::optional<std::string> { return setting; };
    const std::unique_ptr<http::ProxyFinder> finder =
        c.fromFile ? http::FixedProxyFinder(http::ParseProxySetting(setting, 80), "AutoUpdate.proxy")
                   : http::EnvironmentProxyFinder(environment);
    const http::Result result = Get(c.url, *finder);
    EXPECT_FALSE(result);
    const std::vector<std::string> requests = server.Requests();
    if (c.fromFile) {
      EXPECT_EQ(result.failure, http::Failure::Connect);
      EXPECT_NE(result.error.find("proxy wants the logon's NTLM/Negotiate credentials, which are given only to "
                                  "proxies of the system's settings, not to one named by AutoUpdate.proxy "
                                  "(schemes offered: " + std::string(c.offered) + ")"),
                std::string::npos)
          << result.error;
      EXPECT_TRUE(asked.empty());
      EXPECT_EQ(requests.size(), 1u);
      for (const std::string& request : requests) {
        EXPECT_EQ(HeaderOf(request, "Proxy-Authorization"), *c.credentials ? http::BasicAuthorization("u", "p") : "");
      }
    } else if (requests.size() != 3u) {
      ADD_FAILURE() << requests.size() << " requests";
    } else {
      EXPECT_EQ(HeaderOf(requests[1], "Proxy-Authorization"), "NTLM " + http::Base64Encode("step1:"));
      EXPECT_EQ(HeaderOf(requests[2], "Proxy-Authorization"), "NTLM " + http::Base64Encode("step2:Y2hhbGxlbmdl"));
    }
  }
}

TEST_F(ThroughProxy, AProxyThatClosesInTheMiddleOfNtlmFails) {
  proxy.Expect("http://h/a", Challenge("NTLM"));
  proxy.Expect("http://h/a", Challenge("NTLM Y2hhbGxlbmdl", /*keepAlive=*/false));
  Routes finder({SystemProxyAt(proxy.port())});
  const http::Result result = Get(u"http://h/a", finder);
  EXPECT_EQ(result.failure, http::Failure::Connect);
  EXPECT_NE(result.error.find("closed the connection in the middle of its authentication"), std::string::npos)
      << result.error;
}

// https asks the proxy for a tunnel to the host and port only; the request
// itself would go inside TLS.
TEST_F(ThroughProxy, HttpsAsksForATunnelAndARefusalNamesTheProxysAnswer) {
  proxy.Expect("origin.example:8443", ScriptedResponse::Status(403, "Forbidden", "no"));
  Routes finder({ProxyAt(proxy.port(), "u:p@")});
  const http::Result result = Get(u"https://origin.example:8443/upd/secret.html?ACCDB=1", finder);
  EXPECT_EQ(result.failure, http::Failure::Connect);
  EXPECT_NE(result.error.find("refused CONNECT origin.example:8443: 403 Forbidden"), std::string::npos)
      << result.error;
  const std::string request = proxy.Requests().at(0);
  EXPECT_EQ(request.substr(0, request.find("\r\n")), "CONNECT origin.example:8443 HTTP/1.1");
  EXPECT_EQ(HeaderOf(request, "Host"), "origin.example:8443");
  EXPECT_EQ(HeaderOf(request, "Proxy-Authorization"), http::BasicAuthorization("u", "p"));
  EXPECT_EQ(request.find("secret"), std::string::npos);
  EXPECT_EQ(request.find("ACCDB"), std::string::npos);
}

// Reaching the proxy and its answer to CONNECT are bounded by the connect
// time-out, not by the far longer read time-out.
TEST_F(ThroughProxy, TheConnectTimeOutCoversTheProxysAnswerToConnect) {
  ScriptedResponse late = ScriptedResponse::Status(200, "Connection established");
  late.delay = std::chrono::milliseconds(2000);
  proxy.Expect("h:443", late);
  client.ConnectTimeout = 300;
  client.ReadTimeout = 60000;
  Routes finder({ProxyAt(proxy.port())});
  const http::Result result = Get(u"https://h/a", finder);
  EXPECT_EQ(result.failure, http::Failure::Connect);
  EXPECT_NE(result.error.find("before the deadline"), std::string::npos) << result.error;
}

TEST_F(ThroughProxy, TheTunnelsNtlmStepsThenTlsInsideIt) {
  proxy.Expect("h:443", Challenge("NTLM"));
  proxy.Expect("h:443", Challenge("NTLM Y2hhbGxlbmdl"));
  ScriptedResponse open;
  open.raw = "HTTP/1.1 200 Connection established\r\n\r\n";
  open.close = true;  // no TLS server here: the handshake then fails
  proxy.Expect("h:443", open);
  Routes finder({SystemProxyAt(proxy.port())});
  const http::Result result = Get(u"https://h/a", finder);
  EXPECT_EQ(result.failure, http::Failure::Connect);
  EXPECT_EQ(proxy.Connections(), 1u);
  const std::vector<std::string> requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(HeaderOf(requests[2], "Proxy-Authorization"), "NTLM " + http::Base64Encode("step2:Y2hhbGxlbmdl"));
  // The failure is TLS's, after the tunnel opened, not the proxy's.
  EXPECT_EQ(result.error.find("CONNECT"), std::string::npos) << result.error;
}

TEST_F(ThroughProxy, AProxyThatCannotBeReachedPassesToTheNextRoute) {
  ScriptedServer origin;
  origin.Expect("/a", ScriptedResponse::Ok("straight"));
  const std::u16string url = [&] {
    const std::string text = origin.BaseUrl() + "/a";
    return std::u16string(text.begin(), text.end());
  }();
  // Port 1 on loopback: nothing listens there.
  Routes fallback({http::ParseProxySetting("127.0.0.1:1", 80), http::Route{}});
  const http::Result result = Get(url, fallback);
  ASSERT_TRUE(result) << result.error;
  EXPECT_EQ(sink.body, "straight");
  EXPECT_EQ(result.route, "direct");

  Routes only({http::ParseProxySetting("127.0.0.1:1", 80)});
  const http::Result failed = Get(url, only);
  EXPECT_EQ(failed.failure, http::Failure::Connect);
  EXPECT_NE(failed.error.find("proxy 127.0.0.1:1 unreachable"), std::string::npos) << failed.error;
  EXPECT_EQ(failed.route, "proxy 127.0.0.1:1");
}

TEST_F(ThroughProxy, SettingsThatCannotBeUsedFailTheRequestRatherThanGoAroundThem) {
  class Broken : public http::ProxyFinder {
   public:
    http::ProxyAnswer RoutesFor(const http::Url&) override { return {{}, "environment http_proxy", "bad port"}; }
  } broken;
  const http::Result result = Get(u"http://h/a", broken);
  EXPECT_EQ(result.failure, http::Failure::Connect);
  EXPECT_NE(result.error.find("the proxy settings (environment http_proxy) cannot be used: bad port"),
            std::string::npos)
      << result.error;
}

TEST_F(ThroughProxy, AKeptConnectionToTheProxyServesTheNextRequest) {
  http::ConnectionCache cache;
  client.connections = &cache;
  proxy.Expect("http://h/a", ScriptedResponse::KeepAlive("one"));
  proxy.Expect("http://h/b", ScriptedResponse::KeepAlive("two"));
  Routes finder({ProxyAt(proxy.port())});
  ASSERT_TRUE(Get(u"http://h/a", finder));
  ASSERT_TRUE(Get(u"http://h/b", finder));
  EXPECT_EQ(sink.body, "two");
  EXPECT_EQ(proxy.Connections(), 1u);
}

}  // namespace
