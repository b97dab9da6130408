// The download workers against a scripted server on 127.0.0.1: when the
// progress bar counts a worker's last pass, and what a worker still fetches
// once a file has failed to install, with requests sent ahead or without.
// Answers the tests hold keep each scenario to one order of events.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/codepage.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/update/run_stand_ins.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"
#include "update/run/update_run.h"
#include "update/run/workers.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing_support::ScriptedResponse;
using testing_support::ScriptedServer;

// Past this a held answer is let go whatever the test saw, so that a run
// that never reaches what the test waits for still ends (and fails).
constexpr auto kGiveUpWaiting = 30s;

std::string Packed(const std::string& content) { return testing_support::ZlibCompress(content); }
std::u16string Widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// A file's answer on a kept connection, or on one that closes after it.
ScriptedResponse FileAnswer(const std::string& name, bool keepAlive) {
  return keepAlive ? ScriptedResponse::KeepAlive(Packed("content of " + name))
                   : ScriptedResponse::Ok(Packed("content of " + name));
}

ScriptedResponse NotPacked() { return ScriptedResponse::KeepAlive("not a zlib stream"); }

std::vector<std::string> Names(const std::string& stem, int count) {
  std::vector<std::string> names;
  for (int i = 1; i <= count; ++i) names.push_back(stem + std::to_string(i) + ".dll");
  return names;
}

// The window as the tests see it: a watcher runs each time it handles its
// messages while the run waits; with `recordWakes`, what the workers had
// shown (status and progress) at each of their wake-ups.
class WatchingWindow : public stand_in::FakeWindow {
 public:
  explicit WatchingWindow(FormData& data) : FakeWindow(data), data_(data) {}
  void ProcessMessagesFor(int milliseconds) override {
    FakeWindow::ProcessMessagesFor(milliseconds);
    if (whileWaiting) whileWaiting();
  }
  void Wake() override {
    if (!recordWakes) return;
    std::lock_guard<std::mutex> lock(data_.UpdateLock);
    shown.push_back({data_.StatusText, data_.ProgressPosition});
  }

  struct Shown {
    std::u16string status;
    int position;
  };
  std::function<void()> whileWaiting;
  bool recordWakes = false;
  // Written under the UpdateLock.
  std::vector<Shown> shown;

 private:
  FormData& data_;
};

// An installation folder with its run log, for a run or for workers alone.
struct Installation {
  Installation() { RunLog::Open(LocalPath(dir.ProgramPath(), names::kRunLog)); }
  ~Installation() { RunLog::Close(); }
  bool Has(const std::string& name) const { return std::filesystem::exists(dir / name); }
  std::string Read(const std::string& name) const { return Has(name) ? testing_support::ReadBytes(dir / name) : ""; }
  std::string Log() const { return Read("AutoUpdate.log"); }
  std::size_t LogCount(const std::string& text) const {
    const std::string log = Log();
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }

  testing_support::TempDir dir;
};

// One worker alone, with `lines` as the work list (the last taken first).
void RunWorker(FormData& data, RunHost& host, const Installation& inst, const std::string& baseUrl,
               const std::vector<std::string>& lines) {
  {
    // A test's own thread may be watching already.
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    data.ExePath = inst.dir.ProgramPath();
    data.UPURL = Widen(baseUrl + "/upd");
    for (const std::string& line : lines) data.SFileDB.Append(Widen(line + "|1"));
    data.CataloguePaths = ListedPaths(data.SFileDB, data.NewLFileDB);
    data.ProgressMax = data.SFileDB.Count();
    data.ProgressPosition = 0;
  }
  EXPECT_EQ(DownloadWorker(data, host), 0u);
  data.FilesDBState.appender.reset();
}

int Position(FormData& data) {
  std::lock_guard<std::mutex> lock(data.UpdateLock);
  return data.ProgressPosition;
}

// Four lines, three workers: the line taken last is held by the server until
// the window has shown the bar full, the other workers' last passes (which
// find the list empty) having filled it. One request at a time on
// connections that close, or on kept connections, where the worker that
// takes the last line finds the list empty while taking one ahead of it.
TEST(DownloadWorkers, TheBarIsFullWhileTheLastLineIsStillFetched) {
  const struct {
    const char* name;
    bool keepAlive;
    // Gate, catalogue, and the workers': one per file, or one per worker.
    std::size_t connections;
  } cases[] = {
      {"connections closed after each answer", false, 2 + 4},
      {"kept connections", true, 2 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
    server.Expect("/upd/SFilesDB.rer.html",
                  ScriptedResponse::Ok(Packed(os::ToCodePage936(u"f1.dll|1\r\nf2.dll|1\r\nf3.dll|1\r\nf4.dll|1\r\n"))));
    for (const std::string& name : Names("f", 4)) {
      ScriptedResponse answer = FileAnswer(name, c.keepAlive);
      // One first line for each worker: none is answered before all three
      // were asked for.
      if (name == "f1.dll") {
        answer.heldUntil = "f1";
      } else {
        answer.afterRequestsInAll = 2 + 3;
      }
      server.Expect("/upd/" + name + ".html", answer);
    }
    Installation inst;
    FormData data;
    data.ExePath = inst.dir.ProgramPath();
    data.UPURL = Widen(server.BaseUrl() + "/upd");
    WatchingWindow window(data);
    bool fullWhileHeld = false;
    bool released = false;
    const auto giveUp = std::chrono::steady_clock::now() + kGiveUpWaiting;
    window.whileWaiting = [&] {
      if (released || window.progressMax != 4) return;
      fullWhileHeld = Position(data) == 4;
      if (fullWhileHeld || std::chrono::steady_clock::now() > giveUp) {
        released = true;
        server.Release("f1");
      }
    };

    RunUpdate(data, window);

    EXPECT_TRUE(fullWhileHeld);
    EXPECT_EQ(data.ProgressPosition, 4);
    EXPECT_TRUE(window.messages.empty());
    EXPECT_EQ(window.closes, 1);
    for (const std::string& name : Names("f", 4)) EXPECT_EQ(inst.Read(name), "content of " + name);
    const std::string filesDb = inst.Read("FilesDB");
    for (const std::string& name : Names("f", 4)) EXPECT_NE(filesDb.find(name + "|1\r\n"), std::string::npos) << filesDb;
    EXPECT_EQ(server.Connections(), c.connections);
  }
}

// With requests sent ahead, the pass that found the list empty counts only
// once the lines still due have ended: the bar never shows more than one
// request at a time would.
TEST(DownloadWorkers, ThePassThatFoundTheListEmptyCountsAfterTheLinesTakenAhead) {
  ScriptedServer server;
  for (const std::string& name : Names("f", 3)) server.Expect("/upd/" + name + ".html", FileAnswer(name, true));
  Installation inst;
  FormData data;
  WatchingWindow window(data);
  window.recordWakes = true;

  // f3 on a new connection; f2 on the kept one, f1 sent ahead of its answer,
  // then the list is found empty.
  RunWorker(data, window, inst, server.BaseUrl(), Names("f", 3));

  // When f1.dll is in place, f3.dll and f2.dll have ended; nothing else.
  const auto installed = std::find_if(window.shown.begin(), window.shown.end(),
                                      [](const auto& shown) { return shown.status == u"更新 f1.dll 文件成功"; });
  ASSERT_NE(installed, window.shown.end());
  EXPECT_EQ(installed->position, 2);
  EXPECT_EQ(data.ProgressPosition, 3);
  EXPECT_EQ(inst.Read("FilesDB"), "f3.dll|1\r\nf2.dll|1\r\nf1.dll|1\r\n");
  EXPECT_EQ(inst.LogCount(" pipelined "), 1u) << inst.Log();
}

// A file that fails to unpack stops the run's taking of files. Its worker
// had sent the requests of 15 more lines ahead of its answer: they are given
// up (neither installed nor recorded, and not counted), while the failed
// file's second attempt, queued behind them, still goes, on a new
// connection, and names the file.
TEST(DownloadWorkers, AFailedInstallGivesUpTheLinesItsWorkerTookAhead) {
  ScriptedServer server;
  server.Expect("/upd/first.dll.html", FileAnswer("first.dll", true));
  server.Expect("/upd/bad.dll.html", NotPacked(), 2);
  std::vector<std::string> lines = Names("g", 20);
  for (const std::string& name : lines) server.Allow("/upd/" + name + ".html", FileAnswer(name, true));
  lines.push_back("bad.dll");
  lines.push_back("first.dll");
  Installation inst;
  FormData data;
  WatchingWindow window(data);

  RunWorker(data, window, inst, server.BaseUrl(), lines);

  EXPECT_EQ(data.UpdateErrorText, u"部分文件更新失败: bad.dll");
  EXPECT_EQ(data.Tag.load(), RunState::StopTaking);
  EXPECT_EQ(inst.Read("FilesDB"), "first.dll|1\r\n");
  for (const std::string& name : Names("g", 20)) EXPECT_FALSE(inst.Has(name)) << name;
  EXPECT_FALSE(inst.Has("bad.dll"));
  // first.dll and bad.dll; the five lines never taken stay in the list.
  EXPECT_EQ(data.ProgressPosition, 2);
  EXPECT_EQ(data.SFileDB.Count(), 5);
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_EQ(inst.LogCount("bad.dll attempt=2 "), 1u) << inst.Log();
  EXPECT_EQ(inst.LogCount("15 lines taken ahead given up before their answers: a file failed to install"), 1u)
      << inst.Log();
}

// The run stops taking files (another worker's file failed to install)
// while this worker waits for the answer to a line it took ahead: an answer
// that begins after that is not read, nor are the ones after it.
TEST(DownloadWorkers, AnAnswerThatBeginsAfterTheStopIsNotRead) {
  ScriptedServer server;
  server.Expect("/upd/first.dll.html", FileAnswer("first.dll", true));
  server.Expect("/upd/a.dll.html", FileAnswer("a.dll", true));
  ScriptedResponse held = FileAnswer("b.dll", true);
  held.heldUntil = "b";
  server.Expect("/upd/b.dll.html", held);
  std::vector<std::string> lines = Names("g", 10);
  for (const std::string& name : lines) server.Allow("/upd/" + name + ".html", FileAnswer(name, true));
  for (const char* name : {"b.dll", "a.dll", "first.dll"}) lines.push_back(name);
  Installation inst;
  FormData data;
  WatchingWindow window(data);

  // a.dll has arrived ahead of b.dll's answer: it is installed and counted
  // just before the worker waits for b.dll.
  std::thread stopper([&] {
    const auto giveUp = std::chrono::steady_clock::now() + kGiveUpWaiting;
    while (Position(data) < 2 && std::chrono::steady_clock::now() < giveUp) std::this_thread::sleep_for(5ms);
    data.Tag.store(RunState::StopTaking);
    server.Release("b");
  });
  RunWorker(data, window, inst, server.BaseUrl(), lines);
  stopper.join();

  EXPECT_EQ(inst.Read("FilesDB"), "first.dll|1\r\na.dll|1\r\n");
  EXPECT_FALSE(inst.Has("b.dll"));
  for (const std::string& name : Names("g", 10)) EXPECT_FALSE(inst.Has(name)) << name;
  EXPECT_EQ(data.ProgressPosition, 2);
  EXPECT_EQ(data.UpdateErrorText, u"");
  EXPECT_EQ(inst.LogCount("11 lines taken ahead given up before their answers"), 1u) << inst.Log();
}

// Three workers: the one whose file fails to unpack had sent no request
// ahead, the two others 15 each behind their current lines, whose answers
// the server holds until the failure is named. Each finishes its current
// line and gives up the rest.
TEST(DownloadWorkers, TheOtherWorkersFinishTheirCurrentLinesAndGiveUpTheRest) {
  ScriptedServer server;
  server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
  // Taken first, one by each worker (bad.dll last in the list): the first
  // lines are answered once all three were asked for, bad.dll once the two
  // others have taken all they can ahead.
  ScriptedResponse bad = NotPacked();
  bad.heldUntil = "bad";
  server.Expect("/upd/bad.dll.html", bad);
  server.Expect("/upd/bad.dll.html", NotPacked());
  for (const char* name : {"first1.dll", "first2.dll"}) {
    ScriptedResponse first = FileAnswer(name, true);
    first.afterRequestsInAll = 2 + 3;
    server.Expect(std::string("/upd/") + name + ".html", first);
  }
  const std::vector<std::string> rest = Names("g", 37);
  std::u16string catalogue;
  for (const std::string& name : rest) {
    ScriptedResponse answer = FileAnswer(name, true);
    answer.heldUntil = "rest";
    server.Allow("/upd/" + name + ".html", answer);
    catalogue += Widen(name) + u"|1\r\n";
  }
  catalogue += u"first2.dll|1\r\nfirst1.dll|1\r\nbad.dll|1\r\n";
  server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Packed(os::ToCodePage936(catalogue))));
  Installation inst;
  FormData data;
  data.ExePath = inst.dir.ProgramPath();
  data.UPURL = Widen(server.BaseUrl() + "/upd");
  WatchingWindow window(data);
  bool badReleased = false;
  bool restReleased = false;
  const auto giveUp = std::chrono::steady_clock::now() + kGiveUpWaiting;
  window.whileWaiting = [&] {
    if (restReleased || window.progressMax != 40) return;
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    const bool late = std::chrono::steady_clock::now() > giveUp;
    // 3 first lines, then 16 due on each of two workers.
    if (!badReleased && (data.SFileDB.Count() == 40 - 3 - 2 * 16 || late)) {
      badReleased = true;
      server.Release("bad");
    }
    if (badReleased && (!data.UpdateErrorText.empty() || late)) {
      restReleased = true;
      server.Release("rest");
    }
  };

  RunUpdate(data, window);

  EXPECT_EQ(window.messages, std::vector<std::u16string>{u"部分文件更新失败: bad.dll"});
  EXPECT_EQ(inst.LogCount("bad.dll attempt=2 "), 1u) << inst.Log();
  EXPECT_FALSE(inst.Has("bad.dll"));
  const std::string filesDb = inst.Read("FilesDB");
  std::size_t installed = 0;
  for (const std::string& name : rest) {
    const bool recorded = filesDb.find(name + "|1\r\n") != std::string::npos;
    EXPECT_EQ(inst.Has(name), recorded) << name << "\n" << filesDb;
    installed += inst.Has(name) ? 1 : 0;
  }
  EXPECT_EQ(installed, 2u) << filesDb;
  EXPECT_NE(filesDb.find("first1.dll|1\r\n"), std::string::npos) << filesDb;
  EXPECT_NE(filesDb.find("first2.dll|1\r\n"), std::string::npos) << filesDb;
  EXPECT_EQ(std::count(filesDb.begin(), filesDb.end(), '\n'), 4) << filesDb;
  EXPECT_EQ(data.ProgressPosition, 2 + 1 + 2);
  EXPECT_EQ(inst.LogCount("15 lines taken ahead given up before their answers"), 2u) << inst.Log();
}

}  // namespace
}  // namespace updater
