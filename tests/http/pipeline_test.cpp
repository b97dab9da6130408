// Requests sent ahead on a kept connection, against the scripted server on
// 127.0.0.1: answers in order, connections that end with requests
// unanswered, answers that fail alone, answers that cannot be matched.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/http/pipeline.h"
#include "tests/support/scripted_server.h"

namespace {

using testing_support::ScriptedResponse;
using testing_support::ScriptedServer;

std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

class StringSink : public http::BodySink {
 public:
  void Write(const char* data, std::size_t size) override { body.append(data, size); }
  std::string body;
};

struct Outcome {
  std::string body;
  http::Result result;
};

http::Client TestClient() {
  http::Client client;
  client.ConnectTimeout = 10000;
  client.ReadTimeout = 30000;
  return client;
}

// Takes the targets in turn as a worker takes its lines: the next one as
// soon as the pipeline would send it at once, or when nothing is due.
std::vector<Outcome> Drive(http::Pipeline& pipeline, const ScriptedServer& server,
                           const std::vector<std::string>& targets) {
  std::vector<Outcome> outcomes(targets.size());
  std::size_t next = 0;
  std::size_t answered = 0;
  while (answered < targets.size()) {
    while (next < targets.size() && (pipeline.Due() == 0 || pipeline.Ready())) {
      pipeline.Add({Widen(server.BaseUrl() + targets[next]), {}});
      ++next;
    }
    StringSink sink;
    outcomes[answered].result = pipeline.Next(sink);
    outcomes[answered].body = sink.body;
    ++answered;
  }
  return outcomes;
}

std::vector<std::string> Targets(int count) {
  std::vector<std::string> targets;
  for (int i = 1; i <= count; ++i) targets.push_back("/f" + std::to_string(i));
  return targets;
}

ScriptedResponse KeepAlive(const std::string& body, std::size_t afterRequests = 0) {
  ScriptedResponse response = ScriptedResponse::KeepAlive(body);
  response.afterRequests = afterRequests;
  return response;
}

TEST(Pipeline, RequestsGoAheadAndAnswersComeBackToTheirOwnRequests) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 4);
  server.Expect("/f1", KeepAlive("one"));
  // Answered only once /f3../f5 came too: they went before its answer.
  server.Expect("/f2", KeepAlive("two", 5));
  server.Expect("/f3", ScriptedResponse::Chunked({"thr", "ee"}));  // chunked, and "Connection: close"
  server.Expect("/f4", KeepAlive(""));
  server.Expect("/f5", KeepAlive("five"));
  server.Expect("/f6", KeepAlive("six"));

  const std::vector<Outcome> outcomes = Drive(pipeline, server, Targets(6));
  const std::vector<std::string> bodies = {"one", "two", "three", "", "five", "six"};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("/f" + std::to_string(i + 1));
    EXPECT_TRUE(outcomes[i].result) << outcomes[i].result.error;
    EXPECT_EQ(outcomes[i].body, bodies[i]);
    EXPECT_EQ(outcomes[i].result.status, 200);
  }
  // /f1 alone shows the connection keeps alive; /f2 goes on it idle, /f3
  // and /f4 ahead of /f2's answer (the depth is 4). /f3's "Connection:
  // close" sends /f4, /f5 and /f6 (sent once /f2 was answered) again on a
  // new connection.
  EXPECT_FALSE(outcomes[0].result.pipelined);
  EXPECT_TRUE(outcomes[2].result.pipelined);
  for (std::size_t i : {0u, 1u, 2u}) EXPECT_EQ(outcomes[i].result.resent, 0);
  for (std::size_t i : {3u, 4u, 5u}) EXPECT_EQ(outcomes[i].result.resent, 1);
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_TRUE(pipelining.On());
  EXPECT_EQ(pipeline.TakeNotice(), "");
}

// What a connection leaves unanswered goes again, in order, as the first
// attempt; only an answer that failed itself is a failure.
TEST(Pipeline, AConnectionThatEndsLeavesOnlyItsOwnAnswerFailed) {
  ScriptedResponse silentClose = KeepAlive("three", 5);  // a limit of requests per connection
  silentClose.close = true;
  ScriptedResponse closeHeader = KeepAlive("three", 5);
  closeHeader.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nthree";
  closeHeader.close = true;
  ScriptedResponse cut = KeepAlive("0123456789", 5);
  cut.cutAfter = cut.raw.size() - 4;
  ScriptedResponse missing = ScriptedResponse::Status(404, "Not Found", "no such file");
  missing.raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\nno such file";
  missing.close = false;
  missing.afterRequests = 5;
  struct Case {
    const char* name;
    ScriptedResponse third;
    http::Failure failure;  // of /f3
    std::string body;       // of /f3, as far as it came
    int resent;             // /f4 and /f5
    std::size_t connections;
  } cases[] = {
      {"closed after the answer, no notice", silentClose, http::Failure::None, "three", 1, 2},
      {"Connection: close on one answer", closeHeader, http::Failure::None, "three", 1, 2},
      {"closed inside the answer", cut, http::Failure::CutOff, "012345", 1, 2},
      {"an error status", missing, http::Failure::Status, "", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    http::PipeliningSwitch pipelining;
    http::Pipeline pipeline(TestClient(), pipelining, 4);
    server.Expect("/f1", KeepAlive("one"));
    server.Expect("/f2", KeepAlive("two"));
    server.Expect("/f3", c.third);
    server.Expect("/f4", KeepAlive("four"));
    server.Expect("/f5", KeepAlive("five"));

    const std::vector<Outcome> outcomes = Drive(pipeline, server, Targets(5));
    EXPECT_EQ(outcomes[2].result.failure, c.failure) << outcomes[2].result.error;
    EXPECT_EQ(outcomes[2].body, c.body);
    EXPECT_EQ(outcomes[2].result.resent, 0);
    for (std::size_t i : {0u, 1u, 3u, 4u}) {
      EXPECT_TRUE(outcomes[i].result) << outcomes[i].result.error;
    }
    EXPECT_EQ(outcomes[3].body, "four");
    EXPECT_EQ(outcomes[4].body, "five");
    EXPECT_EQ(outcomes[3].result.resent, c.resent);
    EXPECT_EQ(outcomes[4].result.resent, c.resent);
    EXPECT_EQ(server.Connections(), c.connections);
    EXPECT_TRUE(pipelining.On());
  }
}

// A server that ends its connections after three answers is sent at most
// three requests per connection once it has done so: only the first
// connection leaves requests unanswered, and no request goes three times.
TEST(Pipeline, AServersLimitOfRequestsPerConnectionIsLearnedOnce) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 8);
  for (int i = 1; i <= 8; ++i) {
    ScriptedResponse response = KeepAlive("body " + std::to_string(i));
    // The third and sixth answers end their connections, without notice.
    response.close = i == 3 || i == 6;
    if (i == 2) response.afterRequests = 8;
    server.Expect("/f" + std::to_string(i), response);
  }
  const std::vector<Outcome> outcomes = Drive(pipeline, server, Targets(8));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE("/f" + std::to_string(i + 1));
    EXPECT_TRUE(outcomes[i].result) << outcomes[i].result.error;
    EXPECT_EQ(outcomes[i].body, "body " + std::to_string(i + 1));
    EXPECT_EQ(outcomes[i].result.resent, i < 3 ? 0 : 1);
  }
  EXPECT_EQ(pipelining.RequestsPerConnection(), 3u);
  EXPECT_EQ(server.Connections(), 3u);
  EXPECT_TRUE(pipelining.On());
}

// One answer cut short (a network blip, not a server's limit) with requests
// behind it does not cap the connections after it.
TEST(Pipeline, ACutAnswerTeachesNoLimitOfRequestsPerConnection) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 4);
  server.Expect("/f1", KeepAlive("one"));
  ScriptedResponse cut = KeepAlive("0123456789", 5);
  cut.cutAfter = cut.raw.size() - 4;
  server.Expect("/f2", cut);
  for (int i = 3; i <= 10; ++i) server.Expect("/f" + std::to_string(i), KeepAlive("body"));
  const std::vector<Outcome> outcomes = Drive(pipeline, server, Targets(10));
  EXPECT_EQ(outcomes[1].result.failure, http::Failure::CutOff);
  for (std::size_t i = 2; i < outcomes.size(); ++i) EXPECT_TRUE(outcomes[i].result) << outcomes[i].result.error;
  EXPECT_GT(pipelining.RequestsPerConnection(), 1u);
  EXPECT_LE(server.Connections(), 3u);
}

// An answer whose framing breaks means nothing after it on the connection
// can be told apart: its request fails, and the run's workers send one
// request at a time from then on.
TEST(Pipeline, AnAnswerThatCannotBeReadTurnsPipeliningOffForEveryone) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 4);
  http::Pipeline other(TestClient(), pipelining, 4);
  ScriptedResponse broken = KeepAlive("", 4);
  broken.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nfour\r\n0\r\n\r\n";
  broken.close = true;
  server.Expect("/f1", KeepAlive("one"));
  server.Expect("/f2", KeepAlive("two"));
  server.Expect("/f3", broken);
  server.Expect("/f4", KeepAlive("four"));
  server.Expect("/f5", KeepAlive("five"));

  const std::vector<Outcome> outcomes = Drive(pipeline, server, Targets(5));
  EXPECT_EQ(outcomes[2].result.failure, http::Failure::Receive);
  EXPECT_NE(outcomes[2].result.error.find("/f3"), std::string::npos) << outcomes[2].result.error;
  EXPECT_FALSE(pipelining.On());
  EXPECT_NE(pipeline.TakeNotice().find("an answer could not be read: malformed chunk size"), std::string::npos);
  EXPECT_EQ(pipeline.TakeNotice(), "");
  EXPECT_EQ(outcomes[3].body, "four");
  EXPECT_EQ(outcomes[4].body, "five");
  EXPECT_FALSE(outcomes[4].result.pipelined);

  // Another worker's pipeline of the same run sends nothing ahead now.
  server.Expect("/g1", KeepAlive("g1"));
  other.Add({Widen(server.BaseUrl() + "/g1"), {}});
  StringSink sink;
  EXPECT_TRUE(other.Next(sink));
  EXPECT_FALSE(other.Ready());
  EXPECT_EQ(other.TakeNotice(), "");
}

// Requests the caller gives up, here sent on the kept connection with the
// one it keeps ahead of them: their connection is closed, unread, and the
// request kept goes again on a new one. However often that happens, it
// reads neither as a server that ends its connections nor as one that never
// answers requests sent ahead.
TEST(Pipeline, RequestsGivenUpCloseTheirConnectionAndTeachNothing) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 4);
  const auto request = [&](const std::string& target) {
    return http::PipelineRequest{Widen(server.BaseUrl() + target), {}};
  };
  server.Expect("/f1", KeepAlive("one"));
  pipeline.Add(request("/f1"));
  StringSink first;
  ASSERT_TRUE(pipeline.Next(first));
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    server.Allow("/given" + n, KeepAlive("given up"));
    server.Allow("/kept" + n, KeepAlive("kept " + n));
    server.Allow("/given" + n + "b", KeepAlive("given up"));
    pipeline.Add(request("/given" + n));
    pipeline.Add(request("/kept" + n));
    pipeline.Add(request("/given" + n + "b"));
    EXPECT_EQ(pipeline.GiveUp([](std::size_t i) { return i != 1; }), 2u);
    ASSERT_EQ(pipeline.Due(), 1u);
    StringSink sink;
    const http::Result kept = pipeline.Next(sink);
    EXPECT_TRUE(kept) << kept.error;
    EXPECT_EQ(sink.body, "kept " + n);
    EXPECT_EQ(kept.resent, 1);
  }
  EXPECT_EQ(server.Connections(), 4u);
  EXPECT_TRUE(pipelining.On());
  EXPECT_EQ(pipelining.RequestsPerConnection(), static_cast<std::size_t>(-1));
  EXPECT_EQ(pipeline.TakeNotice(), "");
}

// The caller is asked as each answer begins: one it gives up then is not
// read (nothing reaches its sink) and closes its connection; one it gives
// up before it goes again is not sent again.
TEST(Pipeline, AnAnswerGivenUpAsItBeginsIsNotRead) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 4);
  server.Expect("/f1", KeepAlive("one"));
  server.Expect("/f2", KeepAlive("two"));
  server.Expect("/f3", KeepAlive("three"));
  server.Expect("/f4", KeepAlive("four"));
  pipeline.Add({Widen(server.BaseUrl() + "/f1"), {}});
  StringSink first;
  ASSERT_TRUE(pipeline.Next(first));
  pipeline.Add({Widen(server.BaseUrl() + "/f2"), {}});
  pipeline.Add({Widen(server.BaseUrl() + "/f3"), {}});

  int asked = 0;
  const std::function<bool()> notWanted = [&] {
    ++asked;
    return false;
  };
  for (const char* target : {"/f2", "/f3"}) {
    SCOPED_TRACE(target);
    asked = 0;
    StringSink sink;
    const http::Result result = pipeline.Next(sink, {}, notWanted);
    EXPECT_EQ(result.failure, http::Failure::GivenUp);
    EXPECT_NE(result.error.find(target), std::string::npos) << result.error;
    EXPECT_EQ(sink.body, "");
    EXPECT_EQ(asked, 1);
  }
  EXPECT_EQ(pipeline.Due(), 0u);
  pipeline.Add({Widen(server.BaseUrl() + "/f4"), {}});
  StringSink sink;
  const http::Result result = pipeline.Next(sink, {}, [] { return true; });
  EXPECT_TRUE(result) << result.error;
  EXPECT_EQ(sink.body, "four");
  EXPECT_EQ(server.Connections(), 2u);
}

// A request that goes alone (the first, or one sent again after its
// connection ended) is given up when its answer begins after the caller
// stopped wanting it, not only before it goes.
TEST(Pipeline, AnAnswerToARequestSentAloneIsGivenUpAsItBegins) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 4);
  server.Expect("/f1", KeepAlive("one"));
  server.Expect("/f2", KeepAlive("two"));
  pipeline.Add({Widen(server.BaseUrl() + "/f1"), {}});
  int asked = 0;
  StringSink sink;
  // Wanted when it goes, no longer once its answer begins.
  const http::Result result = pipeline.Next(sink, {}, [&] { return ++asked == 1; });
  EXPECT_EQ(result.failure, http::Failure::GivenUp);
  EXPECT_NE(result.error.find("/f1"), std::string::npos) << result.error;
  EXPECT_EQ(sink.body, "");
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(pipeline.Due(), 0u);
  pipeline.Add({Widen(server.BaseUrl() + "/f2"), {}});
  StringSink next;
  EXPECT_TRUE(pipeline.Next(next)) << "the connection after it";
  EXPECT_EQ(next.body, "two");
  EXPECT_EQ(server.Connections(), 2u);
}

// With pipelining off, each request goes when the answer before it has
// ended, with the same bytes on the same connections as a client that keeps
// its connection and asks for one file at a time.
TEST(Pipeline, OffItSendsWhatOneRequestAtATimeSends) {
  const auto script = [](ScriptedServer& server) {
    server.Expect("/f1", KeepAlive("one"));
    server.Expect("/f2", ScriptedResponse::Ok("two"));  // "Connection: close"
    server.Expect("/f3", KeepAlive("three"));
    server.Expect("/f4", ScriptedResponse::Status(404, "Not Found"));
    server.Expect("/f5", KeepAlive("five"));
  };
  ScriptedServer one;
  script(one);
  http::Client client = TestClient();
  http::ConnectionCache cache;
  client.connections = &cache;
  for (const std::string& target : Targets(5)) {
    StringSink sink;
    client.Get(Widen(one.BaseUrl() + target), sink);
  }

  ScriptedServer other;
  script(other);
  http::PipeliningSwitch off(false);
  http::Pipeline pipeline(TestClient(), off, 4);
  const std::vector<Outcome> outcomes = Drive(pipeline, other, Targets(5));
  EXPECT_EQ(outcomes[3].result.failure, http::Failure::Status);

  const std::string port = std::to_string(one.port());
  std::vector<std::string> expected = one.Requests();
  for (std::string& request : expected) request.replace(request.find(port), port.size(), std::to_string(other.port()));
  EXPECT_EQ(other.Requests(), expected);
  EXPECT_EQ(other.Connections(), one.Connections());
  EXPECT_EQ(other.Connections(), 3u);
  for (const Outcome& outcome : outcomes) EXPECT_FALSE(outcome.result.pipelined);
}

}  // namespace


namespace {

// Remembers whether the hook had run when the body's first byte came.
class OrderSink : public http::BodySink {
 public:
  explicit OrderSink(const int& hooks) : hooks_(hooks) {}
  void Write(const char* data, std::size_t size) override {
    if (body.empty()) hooksAtFirstByte = hooks_;
    body.append(data, size);
  }
  std::string body;
  int hooksAtFirstByte = -1;

 private:
  const int& hooks_;
};

// The hook runs once per answer, before the worker waits for bytes that have
// not arrived: for an answer sent ahead and held back by the server, and for
// one that needs a connection of its own.
TEST(Pipeline, TheHookRunsOnceBeforeWaitingForTheNetwork) {
  ScriptedServer server;
  http::PipeliningSwitch pipelining;
  http::Pipeline pipeline(TestClient(), pipelining, 4);
  server.Expect("/f1", KeepAlive("one"));
  ScriptedResponse late = KeepAlive("two");
  late.delay = std::chrono::milliseconds(300);
  server.Expect("/f2", late);
  ScriptedResponse closing = ScriptedResponse::Ok("three");
  server.Expect("/f3", closing);
  server.Expect("/f4", KeepAlive("four"));

  int hooks = 0;
  const std::function<void()> hook = [&] { ++hooks; };
  pipeline.Add({Widen(server.BaseUrl() + "/f1"), {}});
  OrderSink first(hooks);
  ASSERT_TRUE(pipeline.Next(first, hook)) << "f1";
  EXPECT_EQ(hooks, 1);  // a new connection
  ASSERT_TRUE(pipeline.Ready());
  pipeline.Add({Widen(server.BaseUrl() + "/f2"), {}});
  pipeline.Add({Widen(server.BaseUrl() + "/f3"), {}});
  pipeline.Add({Widen(server.BaseUrl() + "/f4"), {}});
  for (const char* body : {"two", "three", "four"}) {
    hooks = 0;
    OrderSink sink(hooks);
    const http::Result result = pipeline.Next(sink, hook);
    ASSERT_TRUE(result) << body << ": " << result.error;
    EXPECT_EQ(sink.body, body);
    EXPECT_LE(hooks, 1) << body;
    if (std::string(body) != "three") {
      // f2 came late; f4 goes on a new connection after f3's "close".
      EXPECT_EQ(hooks, 1) << body;
      EXPECT_EQ(sink.hooksAtFirstByte, 1) << body;
    }
  }
}

}  // namespace
