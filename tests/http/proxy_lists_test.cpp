#include "platform/http/proxy_lists.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/url.h"

namespace {

std::vector<std::string> Names(const std::vector<http::Route>& routes) {
  std::vector<std::string> names;
  for (const http::Route& route : routes) names.push_back(route.Name());
  return names;
}

struct ProxyListCase {
  const char* list;
  const char* scheme;
  std::vector<std::string> routes;
};

TEST(WindowsProxyList, GivesTheRoutesOfTheScheme) {
  const ProxyListCase cases[] = {
      // One proxy for every scheme; without a port it listens on 80.
      {"proxy.test:3128", "http", {"proxy proxy.test:3128"}},
      {"proxy.test:3128", "https", {"proxy proxy.test:3128"}},
      {"proxy.test", "http", {"proxy proxy.test:80"}},
      {"http://proxy.test:8080/", "https", {"proxy proxy.test:8080"}},
      {"[::1]:3128", "http", {"proxy [::1]:3128"}},
      // A proxy per scheme, separated by ";" or blanks, "http://" allowed.
      {"http=hp.test:8080;https=sp.test:8443", "http", {"proxy hp.test:8080"}},
      {"http=hp.test:8080;https=sp.test:8443", "https", {"proxy sp.test:8443"}},
      {"http=hp.test:8080 https=http://sp.test", "https", {"proxy sp.test:80"}},
      {"HTTP=hp.test", "http", {"proxy hp.test:80"}},
      {"ftp=f.test:21;http=hp.test", "http", {"proxy hp.test:80"}},
      // No entry for the scheme: direct.
      {"http=hp.test:8080", "https", {}},
      {"ftp=f.test:21", "http", {}},
      {"", "http", {}},
      {" ;; ", "http", {}},
      // The resolver's answer: several proxies, best first.
      {"a.test:1;b.test:2", "http", {"proxy a.test:1", "proxy b.test:2"}},
      {" a.test:1 ; DIRECT ", "https", {"proxy a.test:1", "direct"}},
      // A SOCKS proxy beside one for the scheme does not matter.
      {"http=hp.test;socks=s.test:1080", "http", {"proxy hp.test:80"}},
  };
  for (const ProxyListCase& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " for " + c.scheme);
    EXPECT_EQ(Names(http::WindowsProxyRoutes(c.list, c.scheme)), c.routes);
  }
}

TEST(WindowsProxyList, RefusesWhatCannotBeFollowed) {
  const struct {
    const char* list;
    const char* scheme;
    const char* reason;
  } cases[] = {
      {"proxy.test:99999", "http", "bad port"},
      {"http=hp.test:0x50", "http", "bad port"},
      {"https://secure.test:443", "https", "only http"},
      {"http=", "http", "no host"},
      // The system would use the SOCKS proxy; going around it is not right.
      {"socks=s.test:1080", "http", "SOCKS"},
      {"http=hp.test;socks=s.test:1080", "https", "SOCKS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " for " + c.scheme);
    try {
      http::WindowsProxyRoutes(c.list, c.scheme);
      ADD_FAILURE() << "no error";
    } catch (const http::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(WindowsBypassList, ListsTheHostsItNames) {
  const struct {
    const char* bypass;
    const char16_t* url;
    bool listed;
  } cases[] = {
      {"*.intranet.test", u"http://files.intranet.test/a", true},
      {"*.intranet.test", u"http://intranet.test/", false},
      {"*.INTRANET.test", u"https://Files.Intranet.TEST/", true},
      {"*intranet*", u"http://my-intranet-host.test/", true},
      // A name lists only itself, on any port; with a port, only that one.
      {"example.test", u"http://www.example.test/", false},
      {"example.test", u"http://example.test:8080/", true},
      {"example.test:8080", u"http://example.test:8080/", true},
      {"example.test:8080", u"http://example.test:9090/", false},
      {"10.*", u"http://10.1.2.3/", true},
      {"10.*", u"http://110.1.2.3/", false},
      {"[::1]", u"http://[::1]:8080/", true},
      {"::1", u"http://[::1]/", true},
      // "<local>": names without a dot.
      {"<local>", u"http://intranet/", true},
      {"<LOCAL>", u"http://intranet:8080/", true},
      {"<local>", u"http://intranet.test/", false},
      {"<local>", u"http://[fe80::1]/", false},
      // "scheme://" limits an entry to the scheme.
      {"https://secure.test", u"https://secure.test/", true},
      {"https://secure.test", u"http://secure.test/", false},
      // Separators: ";", and blanks and commas too; empty entries skipped.
      {"a.test; b.test,c.test  d.test;;", u"http://d.test/", true},
      {"a.test; b.test,c.test  d.test;;", u"http://e.test/", false},
      {"*", u"http://anything.test/", true},
      {"", u"http://anything.test/", false},
      {"<-loopback>", u"http://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    const http::Url url = http::ParseUrl(c.url);
    SCOPED_TRACE(std::string(c.bypass) + " for " + url.Scheme() + "://" + url.HostHeader());
    EXPECT_EQ(http::WindowsBypassListsUrl(c.bypass, url), c.listed);
  }
}

TEST(WindowsBypassList, LoopbackIsDirectUnlessTheListKeepsIt) {
  const struct {
    const char* bypass;
    const char* host;
    bool direct;
  } cases[] = {
      {"", "localhost", true},
      {"", "LocalHost.", true},
      {"", "updates.localhost", true},
      {"", "127.0.0.1", true},
      {"", "127.200.3.4", true},
      {"", "[::1]", true},
      {"", "128.0.0.1", false},
      {"", "127.example.test", false},
      {"", "127.0.0.1.example.test", false},
      {"", "notlocalhost", false},
      {"", "[::2]", false},
      {"*.test;<-loopback>", "127.0.0.1", false},
      {"<-LOOPBACK>", "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " with \"" + c.bypass + "\"");
    EXPECT_EQ(http::WindowsAlwaysDirect(c.bypass, c.host), c.direct);
  }
}

}  // namespace
