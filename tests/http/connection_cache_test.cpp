// Persistent connections: a client with a ConnectionCache against the
// scripted server on 127.0.0.1, counting the connections it accepts.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "platform/http/http_client.h"
#include "tests/support/scripted_server.h"

namespace {

using testing_support::ScriptedResponse;
using testing_support::ScriptedServer;

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class ConnectionCacheTest : public testing::Test {
 protected:
  ConnectionCacheTest() {
    client.ConnectTimeout = 10000;
    client.ReadTimeout = 30000;
    client.connections = &cache;
  }
  std::string Get(const std::string& target) { return client.GetBytes(Widen(server.BaseUrl() + target)); }

  ScriptedServer server;
  http::ConnectionCache cache;
  http::Client client;
};

// For one case of a table: a server and a connection cache of its own, so
// that no connection or count carries over from the case before.
struct OwnServer {
  explicit OwnServer(http::Client& client) { client.connections = &cache; }
  std::u16string Url(const std::string& target) const { return Widen(server.BaseUrl() + target); }

  ScriptedServer server;
  http::ConnectionCache cache;
};

TEST_F(ConnectionCacheTest, FilesShareOneConnectionAndTheRequestsStayAsTheyWere) {
  server.Expect("/a", ScriptedResponse::KeepAlive("first"));
  server.Expect("/b", ScriptedResponse::Chunked({"sec", "ond"}));  // ends with "Connection: close"
  server.Expect("/c", ScriptedResponse::KeepAlive("third"));
  ScriptedResponse bodiless = ScriptedResponse::KeepAlive("");
  server.Expect("/d", bodiless);
  EXPECT_EQ(Get("/a"), "first");
  EXPECT_TRUE(cache.Holding());
  EXPECT_EQ(Get("/b"), "second");
  EXPECT_FALSE(cache.Holding());
  EXPECT_EQ(Get("/c"), "third");
  EXPECT_EQ(Get("/d"), "");
  EXPECT_EQ(server.Connections(), 2u);  // /a+/b, then /c+/d
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  for (const std::string& request : server.Requests()) {
    EXPECT_EQ(request.find("Connection"), std::string::npos) << request;
    EXPECT_NE(request.find(host), std::string::npos) << request;
  }
}

// A kept connection that the server ends before the next answer is replaced
// once, and the caller sees only the answer.
TEST_F(ConnectionCacheTest, ConnectionLostBeforeTheAnswerIsReopenedOnce) {
  ScriptedResponse closesAfter = ScriptedResponse::KeepAlive("one");
  closesAfter.close = true;  // closes while idle, without saying so
  ScriptedResponse silentClose = ScriptedResponse::KeepAlive("never");
  silentClose.cutAfter = 0;
  ScriptedResponse reset = ScriptedResponse::KeepAlive("never");
  reset.cutAfter = 0;
  reset.reset = true;
  const struct {
    const char* name;
    ScriptedResponse first;
    ScriptedResponse secondOnKept;  // what the kept connection does with the next request
  } cases[] = {
      {"closed between requests", closesAfter, ScriptedResponse::KeepAlive("unused")},
      {"closed at the request", ScriptedResponse::KeepAlive("one"), silentClose},
      {"reset at the request", ScriptedResponse::KeepAlive("one"), reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnServer own(client);
    own.server.Expect("/one", c.first);
    const bool closesIdle = c.first.close;
    if (!closesIdle) own.server.Expect("/two", c.secondOnKept);
    own.server.Expect("/two", ScriptedResponse::KeepAlive("two"));
    EXPECT_EQ(client.GetBytes(own.Url("/one")), "one");
    EXPECT_EQ(client.GetBytes(own.Url("/two")), "two");
    EXPECT_EQ(own.server.Connections(), 2u);
  }
}

// Bytes the server sends after its answer, once the client has read it, are
// no answer to the next request: the kept connection is replaced, not reused.
TEST_F(ConnectionCacheTest, BytesArrivingAfterTheAnswerMeanANewConnection) {
  ScriptedResponse chatty = ScriptedResponse::KeepAlive("one");
  chatty.late = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nwrong";
  server.Expect("/one", chatty);
  server.Expect("/two", ScriptedResponse::KeepAlive("two"));
  EXPECT_EQ(Get("/one"), "one");
  ASSERT_TRUE(server.SendLateBytes(std::chrono::seconds(30)));
  EXPECT_EQ(Get("/two"), "two");
  EXPECT_EQ(server.Connections(), 2u);
}

TEST_F(ConnectionCacheTest, ANewConnectionThatFailsIsNotRetried) {
  ScriptedResponse silent = ScriptedResponse::KeepAlive("never");
  silent.cutAfter = 0;
  server.Expect("/a", silent);
  EXPECT_THROW(Get("/a"), http::Error);
  EXPECT_EQ(server.Connections(), 1u);
}

class Collector : public http::BodySink {
 public:
  void Write(const char* data, std::size_t size) override { received.append(data, size); }
  std::string received;
};

class FailingSink : public http::BodySink {
 public:
  void Write(const char*, std::size_t) override { throw std::runtime_error("disk full"); }
};

// A connection whose response was not read to its end, or that must not be
// reused, carries no further request.
TEST_F(ConnectionCacheTest, NoReuseAfterAnUnfinishedOrFinalResponse) {
  ScriptedResponse http10 = ScriptedResponse::KeepAlive("old");
  http10.raw.replace(0, 8, "HTTP/1.0");
  ScriptedResponse extra = ScriptedResponse::KeepAlive("more");
  extra.raw += "HTTP/1.1 200 OK\r\n";
  ScriptedResponse cut = ScriptedResponse::KeepAlive("0123456789");
  cut.cutAfter = cut.raw.size() - 3;
  ScriptedResponse untilClose = ScriptedResponse::UntilClose("rest");
  // Both framings: the length may hide a second answer, so the connection ends.
  ScriptedResponse twoFramings = ScriptedResponse::Chunked({"body"});
  twoFramings.raw.replace(twoFramings.raw.find("Connection: close\r\n"), 19, "Content-Length: 4\r\n");
  twoFramings.close = false;
  ScriptedResponse notFound = ScriptedResponse::Status(404, "Not Found", "gone");
  notFound.raw.erase(notFound.raw.find("Connection: close\r\n"), 19);
  notFound.close = false;
  const struct {
    const char* name;
    ScriptedResponse response;
    bool sinkFails;
  } cases[] = {
      {"sink failed", ScriptedResponse::KeepAlive("0123456789"), true},
      {"cut body", cut, false},
      {"body until close", untilClose, false},
      {"status outside 2xx", notFound, false},
      {"HTTP/1.0", http10, false},
      {"bytes beyond the response", extra, false},
      {"chunked with a length", twoFramings, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnServer own(client);
    own.server.Expect("/first", c.response);
    own.server.Expect("/next", ScriptedResponse::KeepAlive("next"));
    FailingSink failing;
    Collector collected;
    const http::Result result =
        client.Get(own.Url("/first"), c.sinkFails ? static_cast<http::BodySink&>(failing) : collected);
    if (c.sinkFails) {
      EXPECT_EQ(result.failure, http::Failure::Sink);
    }
    EXPECT_FALSE(own.cache.Holding());
    EXPECT_EQ(client.GetBytes(own.Url("/next")), "next");
    EXPECT_EQ(own.server.Connections(), 2u);
  }
}

}  // namespace
