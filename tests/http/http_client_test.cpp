#include "platform/http/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/http/exchange.h"
#include "platform/http/socket.h"
#include "platform/http/url.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedResponse;
using testing_support::ScriptedServer;

std::u16string Widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Requests are compared byte for byte, so each expected request ends with exactly this block after
// the Host line, blank line included; any change to the headers the client sends must be made here
// too.
constexpr const char* kHeaderBlock =
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Encoding: identity\r\n"
    "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
    "\r\n";

class HttpClientTest : public testing::Test {
 protected:
  // The time-outs are in milliseconds, judging by the time-out tests below, where 300 is set
  // against delays of 5000 ms.
  HttpClientTest() {
    // Generous upper bounds; only the time-out tests use short ones.
    client.ConnectTimeout = 10000;
    client.ReadTimeout = 30000;
  }
  std::u16string Url(const std::u16string& rest) const { return Widen(server.BaseUrl()) + rest; }
  // The Host line carries the server's port, so it is rebuilt for each fixture from the port the
  // server happened to get.
  std::string HostLine() const {
    return "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  }
  // What `get` reads from "/" + name, compared with `expected`; an error
  // fails this case with its reason and leaves the other cases of a table
  // to run.
  template <typename Get, typename Expected>
  void ExpectRead(const char* name, Get get, const Expected& expected) {
    SCOPED_TRACE(name);
    try {
      // The URL path is "/" plus the case name, so each table registers its response under the
      // same "/" + name target.
      EXPECT_EQ(get(Url(Widen(std::string("/") + name))), expected);
    } catch (const http::Error& e) {
      ADD_FAILURE() << e.what();
    }
  }

  ScriptedServer server;
  http::Client client;
};

TEST_F(HttpClientTest, GateRequestGoesOutByteForByte) {
  server.Expect("/upd/?ACCDB=A001", ScriptedResponse::Ok("{}", "application/json"));
  // The URL is put together in pieces, and the target sent must still be exactly the
  // concatenation, with no slash added or removed.
  EXPECT_EQ(client.GetText(Url(u"/upd") + u"/?ACCDB=" + u"A001"), u"{}");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /upd/?ACCDB=A001 HTTP/1.1\r\n" + HostLine() + kHeaderBlock);
}

TEST_F(HttpClientTest, TargetIsSentAsTheCallerFormedIt) {
  const struct {
    std::u16string path;
    std::string target;
  } cases[] = {
      {u"/upd/?ACCDB=\u8d26\u6237A\u00e9", "/upd/?ACCDB=??A?"},
      {u"/upd\\sub\\a.dll.html", "/upd/sub/a.dll.html"},
      {u"/upd/a#frag?ACCDB=1", "/upd/a"},
      {u"/upd/?ACCDB=a#b\\c", "/upd/?ACCDB=a#b\\c"},
      {u"/upd//SFilesDB.rer.html", "/upd//SFilesDB.rer.html"},
      {u"/upd/sub%5Ca.dll.html", "/upd/sub%5Ca.dll.html"},
      {u"/upd/?ACCDB=", "/upd/?ACCDB="},
  };
  // All targets are registered before the first request, so a response answers any request order.
  for (const auto& c : cases) server.Expect(c.target, ScriptedResponse::Ok("x"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(client.GetBytes(Url(c.path)), "x");
    EXPECT_EQ(server.Requests().back(),
              "GET " + c.target + " HTTP/1.1\r\n" + HostLine() + kHeaderBlock);
  }
}

struct Framing {
  const char* name;
  ScriptedResponse response;
  std::string body;
};

// The server writes the raw response in pieces of pieceSize bytes; a size of 1 makes the client
// meet every boundary of head and body mid-way.
ScriptedResponse Sliced(ScriptedResponse r, std::size_t pieceSize) {
  r.pieceSize = pieceSize;
  return r;
}

// With the connection left open, the body can end only where its framing says, not where the
// connection ends; a client that read on to the close would wait until its read time-out.
ScriptedResponse KeptOpen(ScriptedResponse r) {
  r.close = false;
  return r;
}

// 300 KiB whose bytes vary and include zeros, so any byte lost, shifted or cut off at a NUL
// changes the comparison.
const std::string kBig = [] {
  std::string s(300 * 1024, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}();

// ContinueThenOk sends a 100 interim response before the real one, which must be skipped. The gzip
// case shows that the body is returned as received, not decompressed. LargeBinary uses pieces of
// 70001 bytes, which match no buffer size.
TEST_F(HttpClientTest, EveryFramingBringsTheBodyUnchanged) {
  const Framing cases[] = {
      Framing{"ContentLength", ScriptedResponse::Ok("hello"), "hello"},
      // The body ends at its length even though the server keeps the connection.
      Framing{"ContentLengthKeptOpen", KeptOpen(ScriptedResponse::Ok("hello")), "hello"},
      Framing{"ContentLengthByteByByte", Sliced(ScriptedResponse::Ok("slow"), 1), "slow"},
      Framing{"Chunked", ScriptedResponse::Chunked({"hel", "lo", std::string(5000, 'z')}),
              "hello" + std::string(5000, 'z')},
      Framing{"ChunkedKeptOpen", KeptOpen(ScriptedResponse::Chunked({"a", "b"})), "ab"},
      Framing{"ChunkedByteByByte", Sliced(ScriptedResponse::Chunked({"ab", "cd"}), 1), "abcd"},
      Framing{"UntilClose", ScriptedResponse::UntilClose("to the end"), "to the end"},
      Framing{"LargeBinary", Sliced(ScriptedResponse::Ok(kBig, "application/octet-stream"), 70001),
              kBig},
      Framing{"LargeChunked",
              ScriptedResponse::Chunked({kBig.substr(0, 100000), kBig.substr(100000)}), kBig},
      Framing{"ContinueThenOk",
              ScriptedResponse{ScriptedResponse::Status(100, "Continue").raw +
                               ScriptedResponse::Ok("after").raw},
              "after"},
      Framing{"NoContent", ScriptedResponse::Status(204, "No Content"), ""},
      Framing{"GzipLabelledButNotDecoded",
              ScriptedResponse{
                  "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" +
                  std::string("\x1f\x8b\x08\x00", 4)},
              std::string("\x1f\x8b\x08\x00", 4)}};
  for (const Framing& c : cases) server.Expect(std::string("/") + c.name, c.response);
  for (const Framing& c : cases) {
    ExpectRead(c.name, [&](const std::u16string& url) { return client.GetBytes(url); }, c.body);
  }
}

// The error text must contain "status N". For 100 followed by 404, the 404 is the one reported.
TEST_F(HttpClientTest, StatusOutside2xxFails) {
  const struct {
    const char* target;
    ScriptedResponse response;
    const char* status;
  } cases[] = {
      {"/404", ScriptedResponse::Status(404, "Not Found", "missing"), "404"},
      {"/302", {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n"}, "302"},
      {"/304", ScriptedResponse::Status(304, "Not Modified"), "304"},
      {"/500", ScriptedResponse::Status(500, "Internal Server Error", "oops"), "500"},
      {"/100-404",
       {ScriptedResponse::Status(100, "Continue").raw +
        ScriptedResponse::Status(404, "Not Found").raw},
       "404"},
  };
  for (const auto& c : cases) server.Expect(c.target, c.response);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    try {
      client.GetBytes(Url(Widen(c.target)));
      ADD_FAILURE() << "no error";
    } catch (const http::Error& e) {
      EXPECT_NE(std::string(e.what()).find(std::string("status ") + c.status), std::string::npos)
          << e.what();
    }
  }
  // The redirect was not followed.
  EXPECT_EQ(server.Targets().size(), std::size(cases));
}

TEST_F(HttpClientTest, UnusableUrlsFailWithoutConnecting) {
  const std::string hostAndPort = server.BaseUrl().substr(7);
  for (const std::u16string& url : std::vector<std::u16string>{
           u"ftp://" + Widen(hostAndPort) + u"/x", u"https:/" + Widen(hostAndPort) + u"/x",
           u"http:///x", u"http://:" + Widen(std::to_string(server.port())) + u"/x",
           Widen(hostAndPort) + u"/x", std::u16string()}) {
    EXPECT_THROW(client.GetBytes(url), http::Error);
  }
  // No request reaching the server within 200 ms shows that the client refused each URL before
  // connecting.
  EXPECT_FALSE(server.WaitForRequests(1, 200ms));
}

TEST_F(HttpClientTest, RefusedConnectionFails) {
  // The port belonged to a server that was destroyed at the end of the block, so the test expects
  // a connection there to be refused.
  std::uint16_t closedPort = 0;
  {
    ScriptedServer gone;
    closedPort = gone.port();
  }
  EXPECT_THROW(client.GetBytes(u"http://127.0.0.1:" + Widen(std::to_string(closedPort)) + u"/"),
               http::Error);
}

TEST_F(HttpClientTest, SilentServerHitsTheReadTimeOut) {
  ScriptedResponse late = ScriptedResponse::Ok("late");
  late.delay = 5000ms;
  server.Expect("/late", late);
  client.ReadTimeout = 300;
  EXPECT_THROW(client.GetBytes(Url(u"/late")), http::Error);
}

TEST_F(HttpClientTest, SilenceInsideTheBodyHitsTheReadTimeOut) {
  ScriptedResponse stalls = ScriptedResponse::Ok(std::string(100, 'x'));
  // The first piece stops 10 bytes short of the end of the body, and the 5 s pause before the rest
  // is far longer than the 300 ms read time-out.
  stalls.pieceSize = stalls.raw.size() - 10;
  stalls.pause = 5000ms;
  server.Expect("/stall", stalls);
  client.ReadTimeout = 300;
  EXPECT_THROW(client.GetBytes(Url(u"/stall")), http::Error);
}

TEST_F(HttpClientTest, ReadTimeOutLimitsEachWaitNotTheWholeBody) {
  // 16 pieces 100 ms apart: 1.5 s in all, each wait well inside 1 s.
  ScriptedResponse slow = ScriptedResponse::Chunked({"0123456789abcdef"});
  // Rounding up keeps the raw response to at most 16 pieces; with 100 ms between pieces, no single
  // wait comes near the 1000 ms time-out, though the whole transfer takes longer.
  slow.pieceSize = (slow.raw.size() + 15) / 16;
  slow.pause = 100ms;
  server.Expect("/slow", slow);
  client.ReadTimeout = 1000;
  EXPECT_EQ(client.GetBytes(Url(u"/slow")), "0123456789abcdef");
}

class Collector : public http::BodySink {
 public:
  void Write(const char* data, std::size_t size) override { received.append(data, size); }
  std::string received;
};

// TCP urgent (out-of-band) data is no answer, and nothing reads it: it must
// not wake a read that waits for data. Were each urgent byte to wake it, the
// wait would start again and the read time-out would never come before the
// real answer, 10 s later.
TEST_F(HttpClientTest, UrgentBytesDoNotKeepTheReadFromItsTimeOut) {
  ScriptedResponse urgent = ScriptedResponse::Ok("too late");
  urgent.urgent = std::string(100, '!');
  urgent.pause = 100ms;
  server.Expect("/urgent", urgent);
  client.ReadTimeout = 300;
  Collector body;
  // Get reports failure in its Result instead of throwing, which lets the test check both the kind
  // of failure and that no body bytes reached the sink.
  const http::Result result = client.Get(Url(u"/urgent"), body);
  EXPECT_EQ(result.failure, http::Failure::TimedOut) << result.error;
  EXPECT_EQ(body.received, "");
}

// The cases cut the response with nothing sent at all, 20 bytes into the head, one body byte
// short, inside the second chunk, and just before the final 5-byte zero-length chunk. Each must be
// an error rather than a short body.
TEST_F(HttpClientTest, CutOffResponsesFail) {
  const auto cut = [](ScriptedResponse r, std::size_t keep) {
    r.cutAfter = keep;
    return r;
  };
  const ScriptedResponse ok = ScriptedResponse::Ok("0123456789");
  const ScriptedResponse chunked = ScriptedResponse::Chunked({"01234", "56789"});
  const struct {
    const char* target;
    ScriptedResponse response;
  } cases[] = {
      {"/nothing", cut(ok, 0)},
      {"/head", cut(ok, 20)},
      {"/body", cut(ok, ok.raw.size() - 1)},
      {"/chunk", cut(chunked, chunked.raw.find("56789"))},
      {"/last-chunk", cut(chunked, chunked.raw.size() - 5)},
  };
  for (const auto& c : cases) server.Expect(c.target, c.response);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_THROW(client.GetBytes(Url(Widen(c.target))), http::Error);
  }
}

TEST_F(HttpClientTest, SinkGetsThePiecesAsTheyArrive) {
  // The connection breaks after 600 of 1000 body bytes: what came before the
  // break has already reached the sink.
  ScriptedResponse broken =
      ScriptedResponse::Ok(std::string(1000, 'b'), "application/octet-stream");
  // Keeping all but the last 400 raw bytes leaves the head plus 600 body bytes, sent as 100-byte
  // pieces 10 ms apart so that they arrive separately.
  broken.cutAfter = broken.raw.size() - 400;
  broken.pieceSize = 100;
  broken.pause = 10ms;
  server.Expect("/broken", broken);
  Collector sink;
  EXPECT_THROW(client.GetToSink(Url(u"/broken"), sink), http::Error);
  EXPECT_EQ(sink.received, std::string(600, 'b'));
}

TEST_F(HttpClientTest, SeveralRequestsAtOnce) {
  for (int i = 0; i < 3; ++i) {
    ScriptedResponse r = ScriptedResponse::Chunked({"file", std::to_string(i)});
    r.delay = 200ms;
    server.Expect("/file" + std::to_string(i), r);
  }
  std::string results[3];
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    // Each thread has its own Client, and the 200 ms delay keeps all three requests open at once;
    // an error is stored as the result text, so it shows up in the comparison.
    threads.emplace_back([&, i] {
      http::Client own;
      own.ConnectTimeout = 10000;
      own.ReadTimeout = 30000;
      try {
        results[i] = own.GetBytes(Url(u"/file" + Widen(std::to_string(i))));
      } catch (const http::Error& e) {
        results[i] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i], "file" + std::to_string(i));
}

struct TextCase {
  const char* name;
  std::string contentType;
  std::string body;
  std::u16string text;
};

// Under UTF-16, FF FE is a little-endian byte order mark, so 2D 4E decodes to U+4E2D. XML without
// a charset is read as ASCII, which turns each high byte into '?'. JSON, no type and an unknown
// charset all map each byte to the code point of the same value.
TEST_F(HttpClientTest, TextIsDecodedByContentType) {
  const TextCase cases[] = {
      TextCase{"Utf8", "application/json; charset=utf-8", "{\"a\":\"\xe4\xb8\xad\"}",
               u"{\"a\":\"\u4e2d\"}"},
      TextCase{"GbkQuoted", "text/html; charset=\"GBK\"", "\xd6\xd0\xce\xc4", u"\u4e2d\u6587"},
      TextCase{"Latin1", "text/plain;Charset=ISO-8859-1", "caf\xe9", u"caf\u00e9"},
      TextCase{"Utf16WithBom", "text/plain; charset=UTF-16", std::string("\xff\xfe\x2d\x4e", 4),
               u"\u4e2d"},
      TextCase{"TextWithoutCharsetIsLatin1", "text/html", "caf\xe9", u"caf\u00e9"},
      TextCase{"XmlWithoutCharsetIsAscii", "text/xml", "<a>\xe4\xb8\xad</a>", u"<a>?\?\?</a>"},
      TextCase{"PlusXmlIsAscii", "application/rss+xml", "\xe9", u"?"},
      TextCase{"JsonByteByByte", "application/json", "\"\xe4\xb8\xad\"", u"\"\u00e4\u00b8\u00ad\""},
      TextCase{"NoTypeByteByByte", "", "\x01\xff", u"\u0001\u00ff"},
      TextCase{"UnknownCharsetByteByByte", "text/html; charset=x-unknown-42", "\xd6\xd0",
               u"\u00d6\u00d0"}};
  for (const TextCase& c : cases) {
    server.Expect(std::string("/") + c.name, ScriptedResponse::Ok(c.body, c.contentType));
  }
  for (const TextCase& c : cases) {
    ExpectRead(c.name, [&](const std::u16string& url) { return client.GetText(url); }, c.text);
  }
}

// Without sockets: the request goes out once and reading stops where the
// response ends, whatever else the connection would still deliver.
TEST(HttpExchange, StopsReadingAtTheEndOfTheResponse) {
  const http::Url url = http::ParseUrl(u"http://example.com:8080/a?b");
  // Content-Length is split across two pieces. The piece "never read" lies beyond the 3-byte body,
  // so Drained stays false.
  http::MemoryTransport transport({"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Le",
                                   "ngth: 3\r\n\r\nab", "c", "never read"});
  Collector sink;
  EXPECT_EQ(http::Exchange(transport, url, sink), "text/plain");
  EXPECT_EQ(sink.received, "abc");
  EXPECT_FALSE(transport.Drained());
  // The transport records the bytes written, which must equal the GET request built for the same
  // URL.
  EXPECT_EQ(transport.sent(), http::BuildGetRequest(url));

  // A 404 makes Exchange throw after the head, leaving the body piece "gone" unread in the
  // transport.
  http::MemoryTransport refused({"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\n", "gone"});
  EXPECT_THROW(http::Exchange(refused, url, sink), http::Error);
  EXPECT_FALSE(refused.Drained()) << "the body of a failure is not read";
}

}  // namespace
