// The whole update run in one process: gate, catalogue, workers and the close,
// against an in-memory server and a stand-in for the window.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <thread>

#include "platform/os/codepage.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/update/run_stand_ins.h"
#include "tests/update/signed_release_fixtures.h"
#include "update/log/run_log.h"
#include "update/run/away_from_window.h"
#include "update/run/installation.h"
#include "update/run/update_run.h"

namespace updater {
namespace {

using stand_in::FakeWindow;
using stand_in::kRefuse;
using stand_in::Ok;
using stand_in::TableServer;

// Promises more than it sends, then the connection ends.
std::string CutOff(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 100) + "\r\n\r\n" + body;
}
std::string Packed(const std::string& content) { return testing_support::ZlibCompress(content); }
std::string Catalogue(const std::u16string& text) { return Packed(os::ToCodePage936(text)); }

struct Case {
  const char* name;
  std::string account;
  std::map<std::string, std::string> answers;
  // Expected: the first status shown (empty: none), the final message, files
  // installed with their content, whether FilesDB was written, and texts the
  // log must hold.
  std::u16string status;
  std::u16string message;
  std::map<std::string, std::string> installed;
  std::string filesDb;  // "*": written
  std::vector<std::string> logHas;
};

TEST(UpdateRun, PhasesInOneProcess) {
  const std::string gate = "/upd/?ACCDB=";
  const std::string catalogue = "/upd/SFilesDB.rer.html";
  // A few hundred kilobytes that unpack just past the catalogue's limit.
  const std::string bomb = testing_support::ZlibOfZeros(kMaxCatalogueBytes + 1);
  const Case cases[] = {
      {"two new files are installed and recorded",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok(Catalogue(u"a.dll|1\r\nsub\\b.dll|2\r\n"))},
        {"/upd/a.dll.html", Ok(Packed("A"))}, {"/upd/sub%5Cb.dll.html", Ok(Packed("B"))}},
       u"检测到 2个新文件！", u"", {{"a.dll", "A"}, {"sub/b.dll", "B"}}, "*",
       {"difference server lines=2 local lines=0 new files=2", "a.dll attempt=1", "status=200 bytes=9",
        " installed", "run-end downloads done"}},
      {"RANDOM 0 ends the run before the catalogue",
       "",
       {{gate, Ok("{\"RANDOM\":0}")}},
       u"", u"", {}, "", {"divisor=0", "run-end gate: RANDOM is 0"}},
      {"an answer for another account ends the run",
       "A1",
       {{gate + "A1", Ok("{\"ACCDB\":\"B2\"}")}},
       u"", u"", {}, "", {"account=\"A1\"", "run-end gate: the answer is for another account"}},
      {"a gate that cannot be asked imposes nothing",
       "",
       {{gate, kRefuse}, {catalogue, Ok(Catalogue(u""))}},
       u"检测到 0个新文件！", u"", {}, "",
       {"failed: GET http://updates.test/upd/?ACCDB=: connection reset", "no rules apply", "run-end nothing new"}},
      {"a gate answer without JSON imposes nothing",
       "",
       {{gate, Ok("   ")}, {catalogue, Ok(Catalogue(u""))}},
       u"检测到 0个新文件！", u"", {}, "", {"holds no JSON value"}},
      {"a gate answer past its limit imposes nothing, not even its RANDOM 0",
       "",
       {{gate, Ok("{\"RANDOM\":0}" + std::string(kMaxGateAnswerBytes, ' '))}, {catalogue, Ok(Catalogue(u""))}},
       u"检测到 0个新文件！", u"", {}, "",
       {"passes the limit of 4194304 bytes; no rules apply", "run-end nothing new"}},
      {"a catalogue past its limit is the server failing",
       "",
       {{gate, Ok("{}")}, {catalogue, "HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\nxx"}},
       u"连接服务器失败!", u"", {}, "",
       {"bytes=0 failed: GET http://updates.test/upd/SFilesDB.rer.html: Content-Length 67108865 passes the limit",
        "run-end catalogue request failed"}},
      {"a catalogue that unpacks past its limit is refused while it unpacks",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok(bomb)}},
       u"连接服务器失败!", u"", {}, "",
       {"catalogue refused: catalogue unpacks to more than 67108864 bytes",
        "run-end catalogue unpacks to more than 67108864 bytes"}},
      {"a catalogue of more lines than any release is refused as it loads",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok(Packed(std::string(kMaxCatalogueLines + 1, '\n')))}},
       u"连接服务器失败!", u"", {}, "",
       {"catalogue refused: catalogue has more than 1048576 lines", "run-end catalogue has more than 1048576 lines"}},
      {"a missing catalogue is the server failing",
       "",
       {{gate, Ok("{}")}},
       u"连接服务器失败!", u"", {}, "", {"status=404", "failed: GET http://updates.test/upd/SFilesDB.rer.html: HTTP status 404"}},
      {"a catalogue that is no zlib stream is the server failing",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok("plain text")}},
       u"连接服务器失败!", u"", {{"SFilesDB.rer", "plain text"}}, "", {"run-end decompression error"}},
      {"a missing file is tried twice and reported",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok(Catalogue(u"gone.dll|1\r\n"))}},
       u"检测到 1个新文件！", u"部分文件更新失败: gone.dll", {}, "",
       {"gone.dll attempt=1", "gone.dll attempt=2", "status=404", "failed: request: GET",
        "message 部分文件更新失败: gone.dll"}},
      {"a cut-off body fails the request",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok(Catalogue(u"cut.dll|1\r\n"))}, {"/upd/cut.dll.html", CutOff(Packed("C"))}},
       u"检测到 1个新文件！", u"部分文件更新失败: cut.dll", {}, "", {"connection closed with 100 bytes of the body missing"}},
      {"a file that is no zlib stream fails to unpack",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok(Catalogue(u"bad.dll|1\r\n"))}, {"/upd/bad.dll.html", Ok("not packed")}},
       u"检测到 1个新文件！", u"部分文件更新失败: bad.dll", {}, "", {"failed: unpack: decompression error"}},
      {"a path that leaves the folder is refused without a request",
       "",
       {{gate, Ok("{}")}, {catalogue, Ok(Catalogue(u"..\\out.dll|1\r\n"))}},
       u"检测到 1个新文件！", u"部分文件更新失败: ..\\out.dll", {}, "", {"failed: refused path"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    if (!c.account.empty()) testing_support::WriteBytes(dir / "ACCDB.zsq", c.account);
    RunLog::Open(LocalPath(dir.ProgramPath(), names::kRunLog));
    TableServer server(c.answers);
    FormData data;
    data.ExePath = dir.ProgramPath();
    data.UPURL = u"http://user:secret@updates.test/upd";
    data.Connector = &server;
    FakeWindow window(data);

    RunUpdate(data, window);
    RunLog::Close();

    EXPECT_EQ(window.timerStops, 1);
    EXPECT_EQ(window.closes, 1);
    EXPECT_EQ(data.Tag.load(), RunState::Closing);
    EXPECT_EQ(window.statuses.empty() ? std::u16string() : window.statuses.front(), c.status);
    const std::vector<std::u16string> messages =
        c.message.empty() ? std::vector<std::u16string>{} : std::vector<std::u16string>{c.message};
    EXPECT_EQ(window.messages, messages);
    for (const auto& [path, content] : c.installed) EXPECT_EQ(testing_support::ReadBytes(dir / path), content);
    // The server catalogue's file is gone once the run is over, but for one
    // that is no zlib stream at all.
    if (c.installed.count("SFilesDB.rer") == 0) {
      EXPECT_FALSE(std::filesystem::exists(dir / "SFilesDB.rer"));
    }
    EXPECT_EQ(std::filesystem::exists(dir / "FilesDB"), !c.filesDb.empty());
    const std::string log = testing_support::ReadBytes(dir / "AutoUpdate.log");
    for (const auto& text : c.logHas) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    for (const auto& target : server.Targets()) EXPECT_EQ(target.find("out.dll"), std::string::npos);
  }
}

using testing_support::FromHex;

// The floor built in with the key raises the lowest acceptable sequence: it
// stands while FilesDB.seq is missing or lower, and a higher record still wins.
TEST(UpdateRun, BuiltInSequenceFloorRefusesOlderReleasesWhateverFilesDbSeqSays) {
  namespace fx = signed_release_fixtures;
  const std::string document = FromHex(fx::k_doc1);
  const std::uint64_t sequence = std::stoull(document.substr(document.find("sequence ") + 9));
  const auto record = [](std::uint64_t value) { return std::to_string(value) + "\n"; };
  const struct {
    const char* name;
    std::optional<std::uint64_t> floor;
    std::string recordBefore;  // empty: no FilesDB.seq
    bool accepted;
    std::string recordAfter;
  } cases[] = {
      {"no floor, no record", std::nullopt, "", true, record(sequence)},
      {"floor above, no record", sequence + 1, "", false, ""},
      {"floor above a lower record", sequence + 1, record(sequence - 10), false, record(sequence - 10)},
      {"floor equal, no record", sequence, "", true, record(sequence)},
      {"floor below a lower record", sequence, record(sequence - 10), true, record(sequence)},
      {"record above the floor", sequence - 1, record(sequence + 1), false, record(sequence + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    if (!c.recordBefore.empty()) testing_support::WriteBytes(dir / "FilesDB.seq", c.recordBefore);
    RunLog::Open(LocalPath(dir.ProgramPath(), names::kRunLog));
    TableServer server({{"/upd/?ACCDB=", Ok("{}")},
                        {"/upd/SFilesDB.sig.html", Ok(document)},
                        {"/upd/SFilesDB.rer.html", Ok(FromHex(fx::k_catalogue1))},
                        {"/upd/a.dll.html", Ok(FromHex(fx::k_adll1))}});
    FormData data;
    data.ExePath = dir.ProgramPath();
    data.UPURL = u"http://updates.test/upd";
    data.Connector = &server;
    data.Signed = true;
    data.PublicKeyPem = fx::kKeyA;
    data.SequenceFloor = c.floor;
    FakeWindow window(data);

    RunUpdate(data, window);
    RunLog::Close();

    ASSERT_FALSE(window.statuses.empty());
    const std::string log = testing_support::ReadBytes(dir / "AutoUpdate.log");
    if (c.accepted) {
      EXPECT_NE(window.statuses.front(), u"更新数据校验失败!");
      EXPECT_NE(log.find("release verified: sequence=" + std::to_string(sequence)), std::string::npos) << log;
      EXPECT_EQ(testing_support::ReadBytes(dir / "a.dll"), "first a.dll\n");
    } else {
      EXPECT_EQ(window.statuses, std::vector<std::u16string>{u"更新数据校验失败!"});
      EXPECT_NE(log.find("an older release replayed"), std::string::npos) << log;
      EXPECT_FALSE(std::filesystem::exists(dir / "a.dll"));
    }
    EXPECT_EQ(std::filesystem::exists(dir / "FilesDB.seq") ? testing_support::ReadBytes(dir / "FilesDB.seq")
                                                            : std::string(),
              c.recordAfter);
  }
}

// A window whose message handling is counted, the work it waits for
// watching that count from its own thread.
class CountingWindow : public FakeWindow {
 public:
  using FakeWindow::FakeWindow;
  void ProcessMessagesFor(int) override {
    handled.fetch_add(1);
    std::this_thread::yield();
  }
  std::atomic<int> handled{0};
};

TEST(AwayFromWindow, TheWindowHandlesItsMessagesUntilTheWorkEndsAndIsGivenWhatItThrew) {
  FormData data;
  CountingWindow window(data);
  const std::thread::id windowThread = std::this_thread::get_id();
  std::thread::id workThread;
  bool sawMessagesHandled = false;
  AwayFromWindow(window, [&] {
    workThread = std::this_thread::get_id();
    // Ends as soon as the window has handled messages meanwhile; a minute
    // at most, so that work run on the window's own thread ends too.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (window.handled.load() < 3 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
    sawMessagesHandled = window.handled.load() >= 3;
  });
  EXPECT_NE(workThread, windowThread);
  EXPECT_TRUE(sawMessagesHandled);

  EXPECT_THROW(AwayFromWindow(window, [] { throw std::runtime_error("refused"); }), std::runtime_error);
}

// A window handler that fails while the work runs: the work ends first (its
// state lives in the caller's frame), then the handler's failure goes on.
TEST(AwayFromWindow, AHandlerThatFailsMeanwhileWaitsForTheWorkToEnd) {
  class FailingWindow : public FakeWindow {
   public:
    using FakeWindow::FakeWindow;
    void ProcessMessagesFor(int) override {
      asked.store(true);
      throw std::length_error("handler failed");
    }
    std::atomic<bool> asked{false};
  };
  FormData data;
  FailingWindow window(data);
  std::atomic<bool> workEnded{false};
  EXPECT_THROW(AwayFromWindow(window,
                              [&] {
                                const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
                                while (!window.asked.load() && std::chrono::steady_clock::now() < giveUp) {
                                  std::this_thread::yield();
                                }
                                workEnded.store(true);
                              }),
               std::length_error);
  EXPECT_TRUE(workEnded.load());
}

// A release document server that takes the request and then says nothing:
// the read time-out ends the wait, and the run ends as with a server that
// cannot be reached, over real sockets.
TEST(UpdateRun, ASilentDocumentServerTimesOutAsTheServerFailing) {
  using namespace std::chrono_literals;
  namespace fx = signed_release_fixtures;
  testing_support::ScriptedServer server;
  server.Expect("/upd/?ACCDB=", testing_support::ScriptedResponse::Ok("{}", "application/json"));
  testing_support::ScriptedResponse silent = testing_support::ScriptedResponse::Ok(FromHex(fx::k_doc1));
  silent.delay = 120s;
  server.Expect("/upd/SFilesDB.sig.html", silent);
  testing_support::TempDir dir;
  RunLog::Open(LocalPath(dir.ProgramPath(), names::kRunLog));
  FormData data;
  data.ExePath = dir.ProgramPath();
  const std::string base = server.BaseUrl() + "/upd";
  data.UPURL = std::u16string(base.begin(), base.end());
  data.Signed = true;
  data.PublicKeyPem = fx::kKeyA;
  data.CatalogueTimeouts.readMs = 1000;
  FakeWindow window(data);

  RunUpdate(data, window);
  RunLog::Close();

  EXPECT_EQ(window.statuses, std::vector<std::u16string>{u"连接服务器失败!"});
  EXPECT_TRUE(window.messages.empty());
  EXPECT_EQ(window.closes, 1);
  for (const char* name : {"FilesDB", "FilesDB.seq", "FilesDB.doc", "SFilesDB.rer", "a.dll"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }
  EXPECT_EQ(server.Targets(), (std::vector<std::string>{"/upd/?ACCDB=", "/upd/SFilesDB.sig.html"}));
  const std::string log = testing_support::ReadBytes(dir / "AutoUpdate.log");
  EXPECT_NE(log.find("SFilesDB.sig.html status=0 bytes=0 failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("no data for 1000 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("run-end release document request failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(" (no answer)"), std::string::npos) << log;
}

}  // namespace
}  // namespace updater
