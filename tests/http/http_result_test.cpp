// Every end of a request as a value: its kind, status, bytes and reason,
// through an in-memory connection.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>

#include "platform/http/http_client.h"
#include "platform/http/socket.h"
#include "tests/support/scripted_server.h"

namespace {

// Hands each request one scripted answer, or refuses the connection.
class OneAnswer : public http::Connector {
 public:
  // Each Connect call hands out a fresh connection replaying the same raw answer, so one instance
  // can serve any number of requests.
  explicit OneAnswer(std::string raw, bool refuse = false) : raw_(std::move(raw)), refuse_(refuse) {}
  // Host, port and timeouts are ignored. A refusing instance throws http::Error, which the table
  // below expects Get to report as Failure::Connect with that error's text as the reason.
  std::unique_ptr<http::Transport> Connect(const std::string&, std::uint16_t, const http::Timeouts&) override {
    if (refuse_) throw http::Error("connection refused by the stand-in");
    return std::make_unique<http::MemoryTransport>(std::vector<std::string>{raw_});
  }

 private:
  std::string raw_;
  bool refuse_;
};

// Appends every write to body. A full sink throws instead, and Get reports that as Failure::Sink,
// prefixing the message with "cannot store the body: ".
class CollectingSink : public http::BodySink {
 public:
  explicit CollectingSink(bool full = false) : full_(full) {}
  void Write(const char* data, std::size_t size) override {
    if (full_) throw std::runtime_error("disk full");
    body.append(data, size);
  }
  std::string body;

 private:
  bool full_;
};

// Each row builds its own connector, client and sink, so nothing carries over between cases.
TEST(HttpClientResult, EveryEndOfARequestIsAValueWithItsReason) {
  const struct {
    const char* name;
    std::u16string url;
    std::string answer;
    bool refuse;
    bool sinkFull;
    http::Failure failure;
    int status;
    std::uint64_t bytes;
    const char* errorHas;
  } cases[] = {
      {"2xx", u"http://h/a", "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nabc", false,
       false, http::Failure::None, 200, 3, ""},
      {"status", u"http://h/a", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, false,
       http::Failure::Status, 404, 0, "GET http://h/a: HTTP status 404 Not Found"},
      {"cut off", u"http://h/a", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd", false, false,
       http::Failure::CutOff, 200, 4, "6 bytes of the body missing"},
      {"broken head", u"http://h/a", "HTTP/1.1 2xx\r\n\r\n", false, false, http::Failure::Receive, 0, 0,
       "malformed status line"},
      {"refused", u"http://h/a", "", true, false, http::Failure::Connect, 0, 0, "connection refused by the stand-in"},
      {"not http", u"ftp://h/a", "", false, false, http::Failure::BadUrl, 0, 0, "not an http or https URL"},
      {"sink full", u"http://h/a", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, true,
       http::Failure::Sink, 200, 0, "cannot store the body: disk full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneAnswer connector(c.answer, c.refuse);
    http::Client client;
    client.connector = &connector;
    CollectingSink sink(c.sinkFull);
    const http::Result result = client.Get(c.url, sink);
    // A Result converts to true only when its failure is None; every other kind reads as false.
    EXPECT_EQ(static_cast<bool>(result), c.failure == http::Failure::None);
    EXPECT_EQ(result.failure, c.failure);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.bytes, c.bytes);
    // An empty errorHas matches any reason, because find with an empty string returns 0, so rows
    // with "" check nothing about the text.
    EXPECT_NE(result.error.find(c.errorHas), std::string::npos) << result.error;
    if (c.failure == http::Failure::None) {
      EXPECT_EQ(sink.body, "abc");
      EXPECT_EQ(result.contentType, "text/plain");
    }
  }
}

// The server sends the first piece, waits, and only then sends the rest. The client must give up
// after its own 300 ms and keep what it had already read.
TEST(HttpClientResult, SilenceInsideTheBodyIsATimeOutAfterWhatCame) {
  using namespace std::chrono_literals;
  testing_support::ScriptedServer server;
  testing_support::ScriptedResponse stalls = testing_support::ScriptedResponse::Ok(std::string(100, 'x'));
  // Worked numbers: raw holds the head plus 100 body bytes. A piece of raw.size() - 10 bytes
  // carries the head and 90 body bytes, then the 5000 ms pause passes the 300 ms read limit, so
  // status is 200 and bytes is 90.
  stalls.pieceSize = stalls.raw.size() - 10;
  stalls.pause = 5000ms;
  server.Expect("/stall", stalls);
  http::Client client;
  client.ReadTimeout = 300;
  CollectingSink sink;
  const std::string url = server.BaseUrl() + "/stall";
  const http::Result result = client.Get(std::u16string(url.begin(), url.end()), sink);
  EXPECT_EQ(result.failure, http::Failure::TimedOut);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.bytes, 90u);
  EXPECT_NE(result.error.find("read timed out: no data for 300 ms"), std::string::npos) << result.error;
  server.ForgetExpectations();
}

// Whether any byte of the answer came, through real sockets: a request
// that got nothing back at all (no connection, a close or silence before
// the first byte) is told apart from an answer that broke off.
TEST(HttpClientResult, AnsweredTellsWhetherAnyByteOfTheAnswerCame) {
  using namespace std::chrono_literals;
  using testing_support::ScriptedResponse;
  // Takes the response by value, so cutting a copy leaves ok intact for the other rows.
  const auto cut = [](ScriptedResponse response, std::size_t keep) {
    response.cutAfter = keep;
    return response;
  };
  // A cut of 0 bytes after a 5000 ms delay means no byte arrives within the 300 ms read time-out.
  ScriptedResponse silent = cut(ScriptedResponse::Ok("late"), 0);
  silent.delay = 5000ms;
  const ScriptedResponse ok = ScriptedResponse::Ok("0123456789");
  std::string nobodyListens;
  {
    testing_support::ScriptedServer gone;
    nobodyListens = gone.BaseUrl() + "/gone";
  }
  const struct {
    const char* name;
    std::optional<ScriptedResponse> response;  // none: nobody listens
    http::Failure failure;
    bool answered;
    const char* errorHas;
  } cases[] = {
      {"nobody listens", std::nullopt, http::Failure::Connect, false, "cannot connect to 127.0.0.1"},
      {"closed before any byte", cut(ok, 0), http::Failure::Receive, false, ""},
      {"silent until the read time-out", silent, http::Failure::TimedOut, false, "no data for 300 ms"},
      {"half a status line", cut(ok, 6), http::Failure::Receive, true, ""},
      {"not found", ScriptedResponse::Status(404, "Not Found"), http::Failure::Status, true, "HTTP status 404"},
      {"body cut short", cut(ok, ok.raw.size() - 3), http::Failure::CutOff, true, "3 bytes of the body missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ScriptedServer server;
    // Rows without a response keep the dead URL; the fresh server of this iteration is then left
    // unused.
    std::string url = nobodyListens;
    if (c.response) {
      server.Expect("/a", *c.response);
      url = server.BaseUrl() + "/a";
    }
    http::Client client;
    client.ConnectTimeout = 10000;
    client.ReadTimeout = 300;
    CollectingSink sink;
    const http::Result result = client.Get(std::u16string(url.begin(), url.end()), sink);
    EXPECT_EQ(result.failure, c.failure) << result.error;
    EXPECT_EQ(result.answered, c.answered) << result.error;
    EXPECT_NE(result.error.find(c.errorHas), std::string::npos) << result.error;
  }
}

// Hands out its slices like MemoryTransport and counts the bytes read, into
// a counter that outlives the connection.
class CountingTransport : public http::Transport {
 public:
  // read_ refers to the connector's counter, so bytes from every connection made during one Get
  // add up there after the transport is gone.
  CountingTransport(std::vector<std::string> slices, std::size_t& read) : inner_(std::move(slices)), read_(read) {}
  void Send(std::string_view data) override { inner_.Send(data); }
  std::size_t Receive(char* buffer, std::size_t size) override {
    const std::size_t n = inner_.Receive(buffer, size);
    read_ += n;
    return n;
  }
  // Deadlines are ignored: the in-memory slices never block.
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point>) override {}
  bool HasPendingInput() override { return inner_.HasPendingInput(); }

 private:
  http::MemoryTransport inner_;
  std::size_t& read_;
};

class CountingAnswer : public http::Connector {
 public:
  explicit CountingAnswer(std::vector<std::string> slices) : slices_(std::move(slices)) {}
  std::unique_ptr<http::Transport> Connect(const std::string&, std::uint16_t, const http::Timeouts&) override {
    // Each connection gets its own copy of the slices, so a reconnect replays the answer from the
    // start.
    return std::make_unique<CountingTransport>(slices_, read);
  }
  std::size_t read = 0;

 private:
  std::vector<std::string> slices_;
};

// A body past the sink's limit is refused before it is held: at the head
// when its length says so, else as soon as it passes the limit, without
// reading the rest of what the server sends.
TEST(HttpClientResult, ABoundedSinkRefusesABodyPastItsLimitAsItArrives) {
  constexpr std::size_t kLimit = 1000;
  constexpr std::size_t kSlice = 100;
  const std::string head = "HTTP/1.1 200 OK\r\n";
  // The head goes out as one slice, then the body in 100-byte slices, rounding up to whole slices.
  // When chunked, each slice is framed with the hex size 64 (100) and a trailing CRLF, and a final
  // zero chunk closes the body.
  const auto slices = [&](std::string headers, std::size_t bodyBytes, bool chunked) {
    std::vector<std::string> out{head + headers + "\r\n"};
    for (std::size_t sent = 0; sent < bodyBytes; sent += kSlice) {
      const std::string piece(kSlice, 'x');
      out.push_back(chunked ? "64\r\n" + piece + "\r\n" : piece);
    }
    if (chunked) out.push_back("0\r\n\r\n");
    return out;
  };
  const struct {
    const char* name;
    std::vector<std::string> answer;
    bool kept;
    const char* errorHas;
  } cases[] = {
      {"length at the limit", slices("Content-Length: 1000\r\n", kLimit, false), true, ""},
      {"length past the limit", slices("Content-Length: 1001\r\n", kLimit + kSlice, false), false,
       "Content-Length 1001 passes the limit of 1000 bytes"},
      {"until close, at the limit", slices("", kLimit, false), true, ""},
      {"until close, far past the limit", slices("", 100 * kLimit, false), false,
       "body of 1100 bytes or more passes the limit of 1000 bytes"},
      {"chunked, far past the limit", slices("Transfer-Encoding: chunked\r\n", 100 * kLimit, true), false,
       "passes the limit of 1000 bytes"},
      // Chunks frame the body, not the length beside them.
      {"chunked at the limit, declaring more", slices("Transfer-Encoding: chunked\r\nContent-Length: 5000\r\n", kLimit, true),
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingAnswer connector(c.answer);
    http::Client client;
    client.connector = &connector;
    // The limit is inclusive: exactly 1000 bytes are kept, and only a byte past it sets
    // PassedLimit.
    http::BoundedStringSink sink(kLimit);
    const http::Result result = client.Get(u"http://h/a", sink);
    EXPECT_EQ(static_cast<bool>(result), c.kept) << result.error;
    EXPECT_EQ(sink.PassedLimit(), !c.kept);
    EXPECT_NE(result.error.find(c.errorHas), std::string::npos) << result.error;
    // This holds even on refusal: the bytes that passed the limit are never stored.
    EXPECT_LE(sink.body.size(), kLimit);
    if (c.kept) {
      EXPECT_EQ(sink.body, std::string(kLimit, 'x'));
    } else {
      EXPECT_EQ(result.failure, http::Failure::Sink);
      // Not a slice beyond the one that passed the limit was read.
      EXPECT_LE(connector.read, c.answer.front().size() + kLimit + 2 * (kSlice + 8)) << connector.read;
    }
  }
}

}  // namespace
