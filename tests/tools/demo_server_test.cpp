// The demo update server: its answers in-process, then the real program on a
// loopback port, asked the way the updater asks.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "tests/support/process_runner.h"
#include "tests/tools/tools_fixture.h"
#include "tools/demo_site.h"
#include "tools/zlib_stream.h"

namespace {

namespace fs = std::filesystem;
using tools_testing::PublishFixture;

// Rules for both the in-process and the program tests; "odd" holds a fractional number and a
// string with a leading blank, which the tests expect back character for character.
constexpr const char* kRules = R"({
  "default": {"RANDOM": 3},
  "accounts": {
    "A001": {"RANDOM": 1},
    "B002": {"RANDOM": 0, "URL": "http://127.0.0.1:9/other"},
    "odd": {"RANDOM": 2.5, "ACCDB": " 7"}
  }
})";

const std::string kReport = "report content\n";
const std::string kPlugin = "plugin content\n";

class DemoServerTest : public ::testing::Test {
 protected:
  // Publishes one file inside a non-ASCII folder and one with a blank in its name, so requests
  // must be matched to files through their encoded names; the fixed time keeps the stamps fixed.
  void SetUp() override {
    fixture_.WriteRelease("插件/报表.dll", kReport);
    fixture_.WriteRelease("bin/my file.dll", kPlugin);
    fixture_.Publish(1797076800);
  }
  PublishFixture fixture_;
};

// Transfer files are compressed, so they are checked by unpacking; with neither field set only
// status and content type are compared, as for the catalogue.
struct SiteCase {
  const char* method;
  const char* target;
  int status;
  const char* contentType;
  std::optional<std::string> body;      // exact body
  std::optional<std::string> unpacked;  // or: the body unpacks to this
};

TEST_F(DemoServerTest, AnswersGateFromRulesAndFilesByTheirDecodedNames) {
  const tools::DemoSite site(fixture_.docRoot(), tools::GateRules::Parse(kRules));
  // Gate requests: account lookup ignores letter case (b002 gets B002's answer), an empty ACCDB or
  // an extra parameter falls back to the default, and "/", "/upd/" and "//" all reach the gate.
  // File requests: "%5C" stands for the backslash of a catalogue path, "+" is kept literally and a
  // query is ignored. Encoded or plain "..", an encoded NUL, the manifest, a bare "/" and POST are
  // refused.
  const SiteCase cases[] = {
      {"GET", "/?ACCDB=A001", 200, "application/json", R"({"RANDOM": 1})", {}},
      {"GET", "/?ACCDB=b002", 200, "application/json", R"({"RANDOM": 0, "URL": "http://127.0.0.1:9/other"})", {}},
      // Values go out exactly as written.
      {"GET", "/?ACCDB=odd", 200, "application/json", R"({"RANDOM": 2.5, "ACCDB": " 7"})", {}},
      {"GET", "/?ACCDB=", 200, "application/json", R"({"RANDOM": 3})", {}},
      {"GET", "/?ACCDB=A001&x", 200, "application/json", R"({"RANDOM": 3})", {}},
      {"GET", "/upd/?ACCDB=A001", 200, "application/json", R"({"RANDOM": 1})", {}},
      {"GET", "//?ACCDB=A001", 200, "application/json", R"({"RANDOM": 1})", {}},
      {"HEAD", "/?ACCDB=A001", 200, "application/json", R"({"RANDOM": 1})", {}},
      {"GET", "/%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html", 200, "application/octet-stream", {}, kReport},
      {"GET", "/bin%5Cmy+file.dll.html", 200, "application/octet-stream", {}, kPlugin},
      {"GET", "/bin%5Cmy+file.dll.html?cache=1", 200, "application/octet-stream", {}, kPlugin},
      {"GET", "/SFilesDB.rer.html", 200, "application/octet-stream", {}, {}},
      // "%20" is a blank, but the name on the server holds "+".
      {"GET", "/bin%5Cmy%20file.dll.html", 404, "text/plain", {}, {}},
      {"GET", "/..%2F..%2Fetc%2Fpasswd", 403, "text/plain", {}, {}},
      {"GET", "/../secret.html", 403, "text/plain", {}, {}},
      {"GET", "/%2E%2E%2F" "docroot.html", 403, "text/plain", {}, {}},
      {"GET", "/name%00.html", 403, "text/plain", {}, {}},
      {"GET", "/.publish-manifest", 404, "text/plain", {}, {}},
      {"GET", "/missing.html", 404, "text/plain", {}, {}},
      {"GET", "/", 404, "text/plain", {}, {}},
      {"GET", "/?other=1", 404, "text/plain", {}, {}},
      {"POST", "/?ACCDB=A001", 405, "text/plain", {}, {}},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const tools::SiteAnswer answer = site.Answer(c.method, c.target);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.contentType, c.contentType);
    if (c.body) {
      EXPECT_EQ(answer.body, *c.body);
    }
    if (c.unpacked) {
      EXPECT_EQ(tools::ZlibInflate(answer.body), c.unpacked);
    }
  }
}

TEST_F(DemoServerTest, WithoutRulesTheGateIsThePublishedIndex) {
  // With no rules, the gate answer is index.html as it is on disk at each request, and "{}" once
  // it is gone.
  testing_support::WriteBytes(fixture_.docRoot() / "index.html", R"({"RANDOM": 4})");
  const tools::DemoSite site(fixture_.docRoot(), std::nullopt);
  EXPECT_EQ(site.Answer("GET", "/?ACCDB=A001").body, R"({"RANDOM": 4})");
  fs::remove(fixture_.docRoot() / "index.html");
  EXPECT_EQ(site.Answer("GET", "/?ACCDB=A001").body, "{}");
}

TEST(GateRulesTest, RefusesRulesItCannotUse) {
  // Empty text, an array, an array for "accounts", a misspelt key and cut-off JSON all throw.
  for (const char* text : {"", "[]", R"({"accounts": []})", R"({"acounts": {}})", R"({"default": {)"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(tools::GateRules::Parse(text), std::runtime_error);
  }
}

struct HttpAnswer {
  // Stays 0 when no usable answer came back.
  int status = 0;
  std::string head;
  std::string body;
};

// One GET as the updater sends it (no Connection header), with `extra`
// header lines after its own, read by Content-Length.
HttpAnswer Get(int port, const std::string& target, const std::string& extra = "") {
  // Reading to the end of the stream could wait on a connection the server keeps open, so the loop
  // stops once head and body are in; it also gives up after 30 seconds without data, on close, or
  // when the head has no Content-Length.
  HttpAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot connect to port " << port;
    return answer;
  }
  // The headers copy the updater's HTTP client, so the server is asked as it is in use.
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"
                              "\r\nAccept-Encoding: identity\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)"
                              "\r\n" + extra + "\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string received;
  std::size_t wanted = std::string::npos;
  while (wanted == std::string::npos || received.size() < wanted) {
    pollfd waiting{fd, POLLIN, 0};
    char buffer[4096];
    if (::poll(&waiting, 1, 30000) <= 0) break;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    received.append(buffer, static_cast<std::size_t>(got));
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (wanted == std::string::npos && headEnd != std::string::npos) {
      std::smatch length;
      const std::string head = received.substr(0, headEnd);
      if (!std::regex_search(head, length, std::regex("Content-Length: (\\d+)"))) break;
      // E.g. a head ending at offset 100 with Content-Length 13 needs 100 + 4 + 13 = 117 bytes in
      // all.
      wanted = headEnd + 4 + std::stoul(length[1]);
    }
  }
  ::close(fd);
  const std::size_t headEnd = received.find("\r\n\r\n");
  // The status sits at offset 9 of a line such as "HTTP/1.1 200", hence the 12-byte minimum.
  if (headEnd == std::string::npos || received.size() < 12) {
    ADD_FAILURE() << "incomplete answer to " << target << ": " << received;
    return answer;
  }
  answer.status = std::stoi(received.substr(9, 3));
  answer.head = received.substr(0, headEnd);
  answer.body = received.substr(headEnd + 4);
  return answer;
}

TEST_F(DemoServerTest, TheProgramServesOnAPortItReportsLogsEachRequestAndStopsOnSigterm) {
  // Rules and log go next to the release, outside the served folder.
  const fs::path rules = fixture_.release().parent_path() / "rules.json";
  const fs::path log = fixture_.release().parent_path() / "requests.log";
  testing_support::WriteBytes(rules, kRules);
  testing_support::ProcessOptions options;
  // Standard output joins standard error, which the runner lets us read while it runs.
  options.arguments = {"-c", "exec \"$0\" \"$@\" 1>&2", UPDATER_DEMO_SERVER_PROGRAM, "--root",
                       fixture_.docRoot().string(), "--port", "0", "--rules", rules.string(), "--log",
                       log.string()};
  // exec replaces the shell with the server, so Terminate's signal reaches the server itself and
  // Wait sees its exit code.
  testing_support::RunningProcess server("/bin/sh", options);
  int port = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::smatch found;
  // Port 0 lets the system pick one; its number is read from the server's listening line, for up
  // to 30 seconds or until the server exits.
  while (port == 0 && std::chrono::steady_clock::now() < deadline && server.Running()) {
    const std::string said = server.StandardErrorSoFar();
    if (std::regex_search(said, found, std::regex("listening on 127\\.0\\.0\\.1 port (\\d+)"))) {
      port = std::stoi(found[1]);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_NE(port, 0) << server.StandardErrorSoFar();

  const HttpAnswer a = Get(port, "/?ACCDB=A001");
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos) << a.head;
  EXPECT_EQ(a.body, R"({"RANDOM": 1})");
  const HttpAnswer b = Get(port, "/?ACCDB=B002");
  EXPECT_EQ(b.body, R"({"RANDOM": 0, "URL": "http://127.0.0.1:9/other"})");
  const HttpAnswer file = Get(port, "/%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(tools::ZlibInflate(file.body), kReport);
  // Asked again with its entity tag: 304 without a body; with another: 200.
  std::smatch tag;
  // The entity tag is 32 lowercase hex digits in quotes.
  ASSERT_TRUE(std::regex_search(file.head, tag, std::regex("ETag: (\"[0-9a-f]{32}\")"))) << file.head;
  const HttpAnswer unchanged = Get(port, "/%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html", "If-None-Match: " + tag[1].str() + "\r\n");
  EXPECT_EQ(unchanged.status, 304);
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(Get(port, "/%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html", "If-None-Match: \"other\"\r\n").body, file.body);
  // Its first bytes while it is the version named, all of it otherwise.
  const std::string range = "Range: bytes=0-9\r\n";
  // With a matching If-Range only bytes 0 to 9 come back, ten bytes, with the full size after the
  // slash.
  const HttpAnswer first = Get(port, "/%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html", range + "If-Range: " + tag[1].str() + "\r\n");
  EXPECT_EQ(first.status, 206);
  EXPECT_NE(first.head.find("Content-Range: bytes 0-9/" + std::to_string(file.body.size())), std::string::npos) << first.head;
  EXPECT_EQ(first.body, file.body.substr(0, 10));
  const HttpAnswer whole = Get(port, "/%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html", range + "If-Range: \"other\"\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file.body);
  EXPECT_EQ(Get(port, "/..%2F..%2Fetc%2Fpasswd").status, 403);

  server.Terminate();
  const testing_support::ProcessResult result = server.Wait();
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  // One line per request, in order: method, target, status and body length; 13 is the length of
  // {"RANDOM": 1}, and the 304 answer logs 0 bytes.
  EXPECT_EQ(testing_support::ReadBytes(log),
            "GET /?ACCDB=A001 200 13\n"
            "GET /?ACCDB=B002 200 48\n"
            "GET /%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html 200 " +
                std::to_string(file.body.size()) +
                "\n"
                "GET /%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html 304 0\n"
                "GET /%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html 200 " +
                std::to_string(file.body.size()) +
                "\n"
                "GET /%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html 200 " +
                std::to_string(file.body.size()) +
                "\n"
                "GET /%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html 200 " +
                std::to_string(file.body.size()) +
                "\n"
                "GET /..%2F..%2Fetc%2Fpasswd 403 10\n");
}

}  // namespace
