#include "platform/http/url.h"

#include <gtest/gtest.h>

#include "platform/http/http_client.h"

namespace {

struct UrlCase {
  std::u16string url;
  std::string hostHeader;
  std::string connectHost;
  int port;
  std::string target;
};

TEST(HttpUrl, SplitsIntoHostPortAndTarget) {
  const UrlCase cases[] = {
      UrlCase{u"http://example.com/upd/?ACCDB=A001", "example.com", "example.com", 80,
              "/upd/?ACCDB=A001"},
      UrlCase{u"HtTp://Example.COM", "Example.COM", "Example.COM", 80, "/"},
      UrlCase{u"http://h:8080/x", "h:8080", "h", 8080, "/x"},
      UrlCase{u"http://h:80/x", "h", "h", 80, "/x"}, UrlCase{u"http://h:/x", "h", "h", 80, "/x"},
      UrlCase{u"http://[::1]:8080/x", "[::1]:8080", "::1", 8080, "/x"},
      UrlCase{u"http://[fe80::1]/", "[fe80::1]", "fe80::1", 80, "/"},
      UrlCase{u"http://10.0.0.1", "10.0.0.1", "10.0.0.1", 80, "/"},
      // Credentials are never sent.
      UrlCase{u"http://user:secret@h:81/x", "h:81", "h", 81, "/x"},
      UrlCase{u"http://h?x=1", "h", "h", 80, "/?x=1"},
      UrlCase{u"http://h\\sub\\a.dll", "h", "h", 80, "/sub/a.dll"},
      UrlCase{u"http://h/a#frag?q=1", "h", "h", 80, "/a"},
      UrlCase{u"http://h/a\\b?q=\\#x?y", "h", "h", 80, "/a/b?q=\\#x?y"},
      UrlCase{u"http://h//SFilesDB.rer.html", "h", "h", 80, "//SFilesDB.rer.html"},
      UrlCase{u"http://h/a%20b+c", "h", "h", 80, "/a%20b+c"},
      UrlCase{u"http://h/caf\u00e9/?id=\u8d26\U0001F600", "h", "h", 80, "/caf?/?id=??"},
      // A character that becomes "?" in the host does not start the query.
      UrlCase{u"http://\u4f8b\u5b50.cn/upd/?ACCDB=1", "??.cn", "??.cn", 80, "/upd/?ACCDB=1"},
      // https: the same rules, with 443 as the default port.
      UrlCase{u"https://example.com/upd/?ACCDB=A001", "example.com", "example.com", 443,
              "/upd/?ACCDB=A001"},
      UrlCase{u"HTTPS://h:443", "h", "h", 443, "/"}, UrlCase{u"https://h:/x", "h", "h", 443, "/x"},
      UrlCase{u"https://h:80/x", "h:80", "h", 80, "/x"},
      UrlCase{u"http://h:443/x", "h:443", "h", 443, "/x"},
      UrlCase{u"https://[::1]:8443/x\\y", "[::1]:8443", "::1", 8443, "/x/y"}};
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.target + " from case " + std::to_string(&c - cases));
    const http::Url url = http::ParseUrl(c.url);
    EXPECT_EQ(url.HostHeader(), c.hostHeader);
    EXPECT_EQ(url.connectHost, c.connectHost);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.target, c.target);
    EXPECT_EQ(url.secure, c.url.substr(0, 5) == u"https" || c.url.substr(0, 5) == u"HTTPS");
  }
}

TEST(HttpUrl, UnusableUrlsAreRefused) {
  const std::u16string cases[] = {u"",
                                  u"example.com/x",
                                  u"ftp://h/",
                                  u"httpss://h/",
                                  u"https:/h/",
                                  u"https://",
                                  u"https://:443/",
                                  u"https://h:65536/",
                                  u"http:/h/x",
                                  u"http://",
                                  u"http:///x",
                                  u"http://:81/x",
                                  u"http://user@/x",
                                  u"http://h:0/",
                                  u"http://h:65536/",
                                  u"http://h:8x/",
                                  u"http://h:-1/",
                                  u"http://[::1/x",
                                  u"http://[::1]x/",
                                  u"http://[]/",
                                  u"http://h/?id=a\r\nX-Injected: 1"};
  for (const std::u16string& url : cases) {
    SCOPED_TRACE("case " + std::to_string(&url - cases));
    EXPECT_THROW(http::ParseUrl(url), http::Error);
  }
}

TEST(HttpRequest, HeadIsExactlyTheClientsHeaderBlock) {
  EXPECT_EQ(http::BuildGetRequest(http::ParseUrl(u"http://example.com/upd/?ACCDB=A001")),
            "GET /upd/?ACCDB=A001 HTTP/1.1\r\n"
            "Host: example.com\r\n"
            "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
            "Accept-Encoding: identity\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n");
  EXPECT_EQ(http::BuildGetRequest(http::ParseUrl(u"http://[::1]:81")).substr(0, 36),
            "GET / HTTP/1.1\r\nHost: [::1]:81\r\nAcce");
  // Inside TLS the request is the same; only the default port differs.
  EXPECT_EQ(http::BuildGetRequest(http::ParseUrl(u"https://example.com:443/upd/?ACCDB=A001")),
            http::BuildGetRequest(http::ParseUrl(u"http://example.com/upd/?ACCDB=A001")));
}

// A resumed download's headers follow the fixed ones; a value from a
// server's answer can never add a line of its own.
TEST(HttpRequest, ExtraHeadersFollowAndCannotBreakTheLine) {
  const http::Url url = http::ParseUrl(u"http://example.com/a.dll.html");
  const std::string plain = http::BuildGetRequest(url);
  EXPECT_EQ(http::BuildGetRequest(url, {{"Range", "bytes=10-"}, {"If-Range", "\"v1\""}}),
            plain.substr(0, plain.size() - 2) + "Range: bytes=10-\r\nIf-Range: \"v1\"\r\n\r\n");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"If-Range", "\"v1\"\r\nCookie: x"}, {"If-Range", "a\nb"}, {"If-Range", std::string("a\0b", 3)},
           {"", "x"}, {"X\r\n", "y"}}) {
    EXPECT_THROW(http::BuildGetRequest(url, {{name, value}}), http::Error) << value;
  }
}

}  // namespace
