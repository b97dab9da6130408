// The real programs, started in a temporary installation folder with the
// console presenter, against the scripted loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/single_instance.h"
#include "platform/os/unicode.h"
#include "tests/support/planted_files.h"
#include "tests/support/process_runner.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/update/signed_release_fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::ProcessResult;
using testing_support::ScriptedResponse;
using testing_support::ScriptedServer;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif


// A compressed catalogue as a publisher would serve it: code page 936, CR LF.
std::string Catalogue(const std::vector<std::u16string>& lines) {
  std::u16string text;
  for (const auto& line : lines) text += line + u"\r\n";
  return testing_support::ZlibCompress(os::ToCodePage936(text), 9);
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Transfer(const std::string& content) { return testing_support::ZlibCompress(content, 6); }

// Bytes that do not compress: a compressed body as long as the file.
std::string Noise(std::size_t size) {
  std::string noise(size, '\0');
  unsigned x = 1;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 23);
  return noise;
}

// "f<i>.dll", built by appending: GCC 12 at -O3 takes "f" + text + ".dll" for
// an overlapping copy (-Wrestrict) once this file grows.
std::string NumberedName(int i) {
  std::string name = "f";
  name += std::to_string(i);
  name += ".dll";
  return name;
}

// The lines the console presenter printed with the given prefix, in order.
std::vector<std::string> Printed(const std::string& output, const std::string& prefix) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    start = end + 1;
  }
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class Installation {
 public:
  // `subfolder` (UTF-8): the installation folder lies in a folder of that
  // name inside the temporary folder.
  explicit Installation(const std::string& program = "client-updater", const std::string& subfolder = "") {
    if (!subfolder.empty()) {
      folder_ = dir_ / subfolder;
      fs::create_directory(folder_);
    }
    const fs::path built = testing_support::BuildProgram(program);
    exe_ = folder_ / built.filename();
    fs::copy_file(built, exe_);
  }

  const testing_support::TempDir& dir() const { return dir_; }
  const fs::path& folder() const { return folder_; }
  fs::path operator/(std::string_view relative) const { return folder_ / testing_support::PathFromUtf8(relative); }

  void SetBaseUrl(const std::string& url) { testing_support::WriteBytes(*this / "AutoUpdate.ini", url + "\r\n"); }
  void SetAccount(const std::string& id) { testing_support::WriteBytes(*this / "ACCDB.zsq", id); }

  // A stand-in target application that records how it was started.
  void AddTarget(const std::string& name = "ZORIdedir.exe") {
    fs::copy_file(testing_support::BuildProgram("stand_in_target"), *this / name);
  }
  // A batch file that leaves a mark when it runs.
  void AddBatchFile() {
    const fs::path batch = *this / "regsvr32midas.bat";
    if (kWindows) {
      testing_support::WriteBytes(batch, "@echo ran>>\"%~dp0regsvr32midas.bat.started\"\r\n");
    } else {
      testing_support::WriteBytes(batch, "#!/bin/sh\necho ran >> \"$(dirname \"$0\")/regsvr32midas.bat.started\"\n");
      fs::permissions(batch, fs::perms::owner_all, fs::perm_options::add);
    }
  }

  testing_support::ProcessOptions Options(std::vector<std::string> arguments = {}) const {
    testing_support::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment["UPDATER_UI"] = "console";
    options.timeLimit = 120s;
    // Started as the application starts it: from its own folder. Wine looks
    // for a batch file named without a folder in the current folder.
    options.workingDirectory = folder_;
    return options;
  }

  ProcessResult Run(std::vector<std::string> arguments = {}) const {
    return testing_support::RunProcess(exe_, Options(std::move(arguments)));
  }
  const fs::path& exe() const { return exe_; }

  // Waits for a file that a program started at exit writes.
  bool WaitForFile(std::string_view relative, std::chrono::milliseconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(*this / relative)) {
        // The recorder writes "end" last.
        const std::string content = testing_support::ReadBytes(*this / relative);
        if (content.find("end\n") != std::string::npos || content.find("ran") != std::string::npos) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Read(std::string_view relative) const { return testing_support::ReadBytes(*this / relative); }
  bool Exists(std::string_view relative) const { return fs::exists(*this / relative); }
  // The run log; the run's reasons are read from it.
  std::string Log() const { return Exists("AutoUpdate.log") ? Read("AutoUpdate.log") : std::string(); }
  bool LogHas(std::string_view text) const { return Log().find(text) != std::string::npos; }
  // Waits up to 30 s for a run log line that holds both texts.
  bool WaitForLogLine(std::string_view first, std::string_view second) const {
    const auto found = [&] {
      std::istringstream log(Log());
      for (std::string line; std::getline(log, line);) {
        if (line.find(first) != std::string::npos && line.find(second) != std::string::npos) return true;
      }
      return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!found()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  testing_support::TempDir dir_;
  fs::path folder_ = dir_.path();
  fs::path exe_;
};

// Neither a compressed download nor a half replacement (~rer..) is left in
// the installation folder.
void ExpectNoDownloadLeftovers(const Installation& inst) {
  for (const auto& entry : fs::directory_iterator(inst.dir().path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.find(".html") == std::string::npos && name.rfind("~rer", 0) != 0) << name;
  }
}

class EndToEnd : public ::testing::Test {
 protected:
  std::string Base() const { return server_.BaseUrl() + "/upd"; }
  void ServeGate(const std::string& account, const std::string& body = "{}") {
    server_.Expect("/upd/?ACCDB=" + account, ScriptedResponse::Ok(body, "application/json"));
  }
  void ServeCatalogue(const std::vector<std::u16string>& lines) {
    server_.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue(lines), "text/html"));
  }
  void ServeFile(const std::string& encodedName, const std::string& content, int times = 1) {
    server_.Expect("/upd/" + encodedName + ".html", ScriptedResponse::Ok(Transfer(content), "text/html"), times);
  }

  // big.dll as 200 kB of noise (its compressed body as long as the file),
  // sent a kilobyte every 100 ms: about 20 s, for as many requests as come.
  void ServeSlowBigFile() {
    ScriptedResponse slow = ScriptedResponse::Ok(Transfer(Noise(200000)));
    slow.pieceSize = 1000;
    slow.pause = 100ms;
    server_.Allow("/upd/big.dll.html", slow);
  }

  ScriptedServer server_;
};

TEST_F(EndToEnd, TypicalRunInstallsRecordsAndHandsOff) {
  Installation inst;
  inst.SetBaseUrl(Base());
  inst.SetAccount("A001");
  inst.AddTarget();
  inst.AddBatchFile();
  testing_support::WriteBytes(inst / "current.dll", "kept");
  testing_support::WriteBytes(inst / "FilesDB", "current.dll|7\r\nold.dll|1\r\n");
  ServeGate("A001");
  ServeCatalogue({u"new.dll|20261212", u"current.dll|7", u"sub\\deeper\\two.dll|3"});
  ServeFile("new.dll", "new content");
  ServeFile("sub%5Cdeeper%5Ctwo.dll", std::string(100000, 'x'));

  const ProcessResult result = inst.Run({"a", "b c", "d", "e", "f"});
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  const auto status = Printed(result.standardError, "status: ");
  ASSERT_FALSE(status.empty()) << result.standardError;
  EXPECT_EQ(status.front(), "检测到 2个新文件！");
  EXPECT_TRUE(Contains(status, ">>[1] 更新 sub\\deeper\\two.dll 文件...")) << result.standardError;
  EXPECT_TRUE(Contains(status, ">>[0] 更新 new.dll 文件...")) << result.standardError;
  EXPECT_TRUE(Contains(status, "更新 new.dll 文件成功"));
  EXPECT_TRUE(Contains(status, "更新 sub\\deeper\\two.dll 文件成功"));
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty());
  EXPECT_EQ(Printed(result.standardError, "progress: ").back(), "2/2");

  EXPECT_EQ(inst.Read("new.dll"), "new content");
  EXPECT_TRUE(inst.Read("sub/deeper/two.dll") == std::string(100000, 'x'));
  EXPECT_EQ(inst.Read("current.dll"), "kept");
  EXPECT_FALSE(inst.Exists("new.dll.html"));
  EXPECT_FALSE(inst.Exists("SFilesDB.rer"));
  // The current line first, then the installed ones in the order recorded.
  const std::string filesDb = inst.Read("FilesDB");
  EXPECT_EQ(filesDb.rfind("current.dll|7\r\n", 0), 0u) << filesDb;
  EXPECT_EQ(filesDb.size(), std::string("current.dll|7\r\nnew.dll|20261212\r\nsub\\deeper\\two.dll|3\r\n").size());
  EXPECT_NE(filesDb.find("new.dll|20261212\r\n"), std::string::npos);
  EXPECT_NE(filesDb.find("sub\\deeper\\two.dll|3\r\n"), std::string::npos);

  // The gate request, byte for byte.
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0],
            "GET /upd/?ACCDB=A001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_.port()) +
                "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                "Accept-Encoding: identity\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n\r\n");

  ASSERT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
  EXPECT_EQ(inst.Read("ZORIdedir.exe.started"), "argc=5\narg=a\narg=b\narg=c\narg=d\narg=e\nend\n");
  EXPECT_TRUE(inst.WaitForFile("regsvr32midas.bat.started"));

  // The run explains itself, from the start to its totals.
  for (const char* text : {" main start client-updater", " 3.0.0.0 args=\"a\" \"b c\" \"d\" \"e\"",
                           " main settings url=http://127.0.0.1:", " main gate http://127.0.0.1:",
                           "difference server lines=3 local lines=2 new files=2", "new.dll attempt=1 http://",
                           " installed", " run-end downloads done", " main hand-off started ",
                           " main end files=2 failed=0 bytes="}) {
    EXPECT_TRUE(inst.LogHas(text)) << text << "\n" << inst.Log();
  }
}

TEST_F(EndToEnd, NothingNewClosesAndHandsOffWithoutTouchingFilesDb) {
  Installation inst("pos-updater");
  inst.SetBaseUrl(Base());
  inst.AddTarget("ZEDIVE.exe");
  inst.AddTarget("ZORIdedir.exe");
  testing_support::WriteBytes(inst / "a.dll", "a");
  const std::string filesDb = "a.dll|5\r\nstale.dll|1\r\n";
  testing_support::WriteBytes(inst / "FilesDB", filesDb);
  ServeGate("");
  ServeCatalogue({u"a.dll|5"});

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"检测到 0个新文件！"});
  EXPECT_EQ(inst.Read("FilesDB"), filesDb);
  // pos-updater restarts its own target, with four empty arguments.
  ASSERT_TRUE(inst.WaitForFile("ZEDIVE.exe.started"));
  EXPECT_EQ(inst.Read("ZEDIVE.exe.started"), "argc=0\nend\n");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(inst.Exists("ZORIdedir.exe.started"));
}

TEST_F(EndToEnd, AnEmptyArgumentIsNoArgumentForTheTarget) {
  Installation inst;
  inst.SetBaseUrl(Base());
  inst.AddTarget();
  ServeGate("");
  ServeCatalogue({});
  // Windows sees "" on the raw command line and skips it; elsewhere the empty
  // argument leaves an empty piece that the target never sees.
  EXPECT_EQ(inst.Run({"", "x", "y"}).exitCode, 0);
  ASSERT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
  EXPECT_EQ(inst.Read("ZORIdedir.exe.started"), "argc=2\narg=x\narg=y\nend\n");
}

TEST_F(EndToEnd, CatalogueFailureReportsAndStillHandsOff) {
  Installation inst;
  inst.SetBaseUrl(Base() + "/");
  inst.AddTarget();
  server_.Expect("/upd//?ACCDB=", ScriptedResponse::Status(404, "Not Found"));
  server_.Expect("/upd//SFilesDB.rer.html", ScriptedResponse::Status(404, "Not Found"));

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"连接服务器失败!"});
  EXPECT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
  EXPECT_TRUE(inst.LogHas("SFilesDB.rer.html status=404 bytes=0 failed: GET ")) << inst.Log();
  EXPECT_TRUE(inst.LogHas("HTTP status 404 Not Found")) << inst.Log();
}

// The number after "<key>=" on the log line that holds `marker`.
std::uint64_t LoggedNumber(const std::string& log, const std::string& marker, const std::string& key) {
  const std::size_t line = log.find(marker);
  if (line == std::string::npos) return UINT64_MAX;
  const std::size_t at = log.find(" " + key + "=", line);
  if (at == std::string::npos) return UINT64_MAX;
  return std::stoull(log.substr(at + key.size() + 2));
}

// A server that sends without end, or a small stream that unpacks without
// end: the run refuses each as it arrives, ends as that phase's failure
// ends, and still hands off.
TEST_F(EndToEnd, HostileBodiesAreRefusedWhileTheyArrive) {
  constexpr std::uint64_t kGateLimit = 4u << 20;
  constexpr std::uint64_t kCatalogueLimit = 64u << 20;
  ScriptedResponse endlessGate = ScriptedResponse::UntilClose("{\"RANDOM\":0", "application/json");
  endlessGate.blanks = 16 * kGateLimit;
  ScriptedResponse endlessCatalogue = ScriptedResponse::UntilClose("x");
  endlessCatalogue.blanks = 4 * kCatalogueLimit;
  const struct {
    const char* name;
    ScriptedResponse gate;
    ScriptedResponse catalogue;
    const char* status;
    const char* logged;
  } cases[] = {
      {"a gate answer without end", endlessGate, ScriptedResponse::Ok(Catalogue({})), "检测到 0个新文件！",
       "passes the limit of 4194304 bytes; no rules apply"},
      {"a catalogue without end", ScriptedResponse::Ok("{}"), endlessCatalogue, "连接服务器失败!",
       "passes the limit of 67108864 bytes"},
      {"a catalogue that unpacks without end", ScriptedResponse::Ok("{}"),
       ScriptedResponse::Ok(testing_support::ZlibOfZeros(300u << 20)), "连接服务器失败!",
       "catalogue refused: catalogue unpacks to more than 67108864 bytes"},
      {"a catalogue of empty lines without end", ScriptedResponse::Ok("{}"),
       ScriptedResponse::Ok(Transfer(std::string(2u << 20, '\n'))), "连接服务器失败!",
       "catalogue refused: catalogue has more than 1048576 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Installation inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    inst.AddTarget();
    server.Expect("/upd/?ACCDB=", c.gate);
    server.Expect("/upd/SFilesDB.rer.html", c.catalogue);

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{c.status}) << result.standardError;
    EXPECT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
    const std::string log = inst.Log();
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_LE(LoggedNumber(log, "SFilesDB.rer.html status=", "bytes"), kCatalogueLimit) << log;
    // What unpacked before the refusal is not left behind.
    if (inst.Exists("SFilesDB.rer")) {
      EXPECT_LT(fs::file_size(inst / "SFilesDB.rer"), 1u << 20);
    }
  }
}

TEST_F(EndToEnd, AMissingFileIsTriedTwiceAndReported) {
  Installation inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  ServeCatalogue({u"gone.dll|1", u"here.dll|1", u"also\\gone.dll|1"});
  ServeFile("here.dll", "here");
  server_.Expect("/upd/gone.dll.html", ScriptedResponse::Status(404, "Not Found"), 2);
  server_.Expect("/upd/also%5Cgone.dll.html", ScriptedResponse::Status(404, "Not Found"), 2);

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  const auto messages = Printed(result.standardError, "message: ");
  ASSERT_EQ(messages.size(), 1u) << result.standardError;
  EXPECT_TRUE(messages[0] == "部分文件更新失败: gone.dll" || messages[0] == "部分文件更新失败: also\\gone.dll")
      << messages[0];
  EXPECT_EQ(inst.Read("here.dll"), "here");
  EXPECT_EQ(inst.Read("FilesDB"), "here.dll|1\r\n");
  EXPECT_FALSE(inst.Exists("gone.dll.html"));
  EXPECT_TRUE(inst.LogHas("gone.dll attempt=2 http://")) << inst.Log();
  EXPECT_TRUE(inst.LogHas("/upd/gone.dll.html status=404 bytes=0 ms=")) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" message 部分文件更新失败: ")) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" end files=1 failed=2 ")) << inst.Log();
}

TEST_F(EndToEnd, ABodyCutShortIsLoggedAsSuch) {
  Installation inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  ServeCatalogue({u"cut.dll|1"});
  ScriptedResponse cut = ScriptedResponse::Ok(Transfer(std::string(5000, 'c')));
  cut.cutAfter = cut.raw.size() - 10;
  server_.Expect("/upd/cut.dll.html", cut, 2);

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: cut.dll"});
  EXPECT_FALSE(inst.Exists("cut.dll"));
  EXPECT_FALSE(inst.Exists("cut.dll.html"));
  EXPECT_TRUE(inst.LogHas("connection closed with 10 bytes of the body missing")) << inst.Log();
  EXPECT_TRUE(inst.LogHas("cut.dll attempt=2 ")) << inst.Log();
}

// Lines whose relative path is empty (no "|", or "|" first) ask for
// base URL + "/.html", install and record nothing, make no folder and are
// named in no message; an empty line in the middle is counted like them.
TEST_F(EndToEnd, CatalogueLinesWithAnEmptyPath) {
  Installation inst;
  inst.SetBaseUrl(Base());
  testing_support::WriteBytes(inst / "readme", "kept");
  testing_support::WriteBytes(inst / "FilesDB", "readme\r\n");
  ServeGate("");
  ServeCatalogue({u"a.dll|1", u"", u"readme", u"sub\\notes", u"|5", u"d.dll|2"});
  ServeFile("a.dll", "a");
  ServeFile("d.dll", "d");
  server_.Expect("/upd/.html", ScriptedResponse::Status(404, "Not Found"), 8);

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  const auto status = Printed(result.standardError, "status: ");
  ASSERT_FALSE(status.empty()) << result.standardError;
  EXPECT_EQ(status.front(), "检测到 6个新文件！");
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
  EXPECT_EQ(Printed(result.standardError, "progress: ").back(), "6/6");
  EXPECT_EQ(inst.Read("a.dll"), "a");
  EXPECT_EQ(inst.Read("d.dll"), "d");
  EXPECT_EQ(inst.Read("readme"), "kept");
  EXPECT_FALSE(inst.Exists("sub"));
  EXPECT_FALSE(inst.Exists(".html"));
  const std::string filesDb = inst.Read("FilesDB");
  EXPECT_EQ(filesDb.size(), std::string("a.dll|1\r\nd.dll|2\r\n").size()) << filesDb;
  EXPECT_EQ(filesDb.find("readme"), std::string::npos) << filesDb;
  EXPECT_EQ(filesDb.find("notes"), std::string::npos) << filesDb;
  for (const auto& target : server_.Targets()) {
    EXPECT_EQ(target.find("readme"), std::string::npos) << target;
    EXPECT_EQ(target.find("notes"), std::string::npos) << target;
  }
}

// Duplicate lines for one file are judged one by one.
TEST_F(EndToEnd, DuplicateLinesForOneFile) {
  const struct {
    std::vector<std::u16string> catalogue;
    const char* count;
    bool downloads;
    std::string filesDb;  // after the run
  } cases[] = {
      {{u"d.dll|2", u"d.dll|2"}, "0", false, "d.dll|2\r\n"},
      {{u"d.dll|2", u"d.dll|1"}, "0", false, "d.dll|2\r\n"},
      {{u"d.dll|3", u"d.dll|2"}, "1", true, "d.dll|2\r\nd.dll|3\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filesDb);
    ScriptedServer server;
    Installation inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    testing_support::WriteBytes(inst / "d.dll", "d");
    testing_support::WriteBytes(inst / "FilesDB", "d.dll|2\r\n");
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue(c.catalogue)));
    if (c.downloads) server.Expect("/upd/d.dll.html", ScriptedResponse::Ok(Transfer("d3")));
    const ProcessResult result = inst.Run();
    const auto status = Printed(result.standardError, "status: ");
    ASSERT_FALSE(status.empty()) << result.standardError;
    EXPECT_EQ(status.front(), std::string("检测到 ") + c.count + "个新文件！");
    EXPECT_EQ(inst.Read("FilesDB"), c.filesDb);
  }
}

TEST_F(EndToEnd, ACatalogueThatIsNoZlibStreamIsAConnectionFailure) {
  Installation inst;
  inst.SetBaseUrl(Base());
  inst.AddTarget();
  ServeGate("");
  const std::string body = "a.dll|1\r\n";  // the catalogue text, not compressed
  server_.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(body, "text/html"));

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"连接服务器失败!"});
  EXPECT_EQ(inst.Read("SFilesDB.rer"), body);
  EXPECT_FALSE(inst.Exists("a.dll"));
  EXPECT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
}

// FilesDB held open for writing by another program: its load fails without
// a word, so every line is new, and every record of an installed file
// fails: the file is installed twice, its line is not recorded, the failure
// is reported and the temporary file stays.
TEST_F(EndToEnd, AFilesDbHeldOpenForWritingIsNeitherReadNorWritten) {
  Installation inst;
  inst.SetBaseUrl(Base());
  testing_support::WriteBytes(inst / "a.dll", "old");
  const std::string filesDb = "a.dll|1\r\n";
  testing_support::WriteBytes(inst / "FilesDB", filesDb);
  ServeGate("");
  ServeCatalogue({u"a.dll|1"});
  // A record that cannot be written fails its file's attempt: the second
  // attempt fetches it again.
  ServeFile("a.dll", "new", 2);

  ProcessResult result;
  {
    std::ofstream holder(inst / "FilesDB", std::ios::binary | std::ios::app);
    ASSERT_TRUE(holder.is_open());
    result = inst.Run();
  }
  EXPECT_EQ(result.exitCode, 0);
  const auto status = Printed(result.standardError, "status: ");
  ASSERT_FALSE(status.empty()) << result.standardError;
  EXPECT_EQ(status.front(), "检测到 1个新文件！");
  EXPECT_TRUE(Contains(status, "更新 a.dll 文件成功"));
  EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: a.dll"});
  EXPECT_EQ(inst.Read("a.dll"), "new");
  EXPECT_EQ(inst.Read("FilesDB"), filesDb);
  EXPECT_TRUE(inst.LogHas("a.dll attempt=2")) << inst.Log();
  EXPECT_TRUE(inst.LogHas("installed but not recorded in FilesDB: FilesDB is in use or read-only")) << inst.Log();
}

// A record reaches FilesDB as soon as its file is installed, not when the
// others are: a quit while a big file still downloads keeps the small one's.
TEST_F(EndToEnd, AQuitKeepsTheRecordOfAFileInstalledBefore) {
  Installation inst;
  inst.SetBaseUrl(Base());
  testing_support::WriteBytes(inst / "big.dll", "old big");
  testing_support::WriteBytes(inst / "kept.dll", "kept");
  testing_support::WriteBytes(inst / "FilesDB", "kept.dll|1\r\nbig.dll|1\r\n");
  ServeGate("");
  ServeCatalogue({u"kept.dll|1", u"small.dll|2", u"big.dll|2"});
  ServeFile("small.dll", "small");
  ServeSlowBigFile();

  testing_support::RunningProcess running(inst.exe(), inst.Options());
  ASSERT_TRUE(inst.WaitForLogLine("small.dll attempt=1", " installed")) << inst.Log();
  // The user quits a moment later, while the big file still downloads.
  std::this_thread::sleep_for(1s);
  running.Terminate();
  running.Wait();
  server_.ForgetExpectations();
  EXPECT_EQ(inst.Read("small.dll"), "small");
  EXPECT_EQ(inst.Read("big.dll"), "old big");
  EXPECT_EQ(inst.Read("FilesDB"), "kept.dll|1\r\nsmall.dll|2\r\n");
}

// The same when the small file's answer came on a connection with the big
// one's request already sent behind it: the small file, held to be made
// durable with the files arriving after it, is installed and recorded as
// soon as the big answer stops coming at once.
TEST_F(EndToEnd, AQuitKeepsTheRecordOfAFileHeldWhileAnswersCame) {
  Installation inst;
  inst.SetBaseUrl(Base());
  testing_support::WriteBytes(inst / "big.dll", "old big");
  ServeGate("");
  // Taken first, one per worker: one worker is answered at once and then
  // takes small.dll and big.dll together while the others still wait.
  ServeCatalogue({u"big.dll|2", u"small.dll|2", u"a1.dll|1", u"a2.dll|1", u"a3.dll|1"});
  for (const char* name : {"a1.dll", "a2.dll", "a3.dll"}) {
    ScriptedResponse response = ScriptedResponse::KeepAlive(Transfer(name));
    if (std::string(name) != "a3.dll") response.delay = 3s;
    server_.Allow(std::string("/upd/") + name + ".html", response);
  }
  server_.Allow("/upd/small.dll.html", ScriptedResponse::KeepAlive(Transfer("small")));
  // 200 s in all: far longer than the wait for small.dll below.
  ScriptedResponse slow = ScriptedResponse::KeepAlive(Transfer(Noise(200000)));
  slow.pieceSize = 100;
  slow.pause = 100ms;
  server_.Allow("/upd/big.dll.html", slow);

  testing_support::RunningProcess running(inst.exe(), inst.Options());
  ASSERT_TRUE(inst.WaitForLogLine("small.dll attempt=1", " installed")) << inst.Log();
  running.Terminate();
  running.Wait();
  server_.ForgetExpectations();
  EXPECT_EQ(inst.Read("small.dll"), "small");
  EXPECT_EQ(inst.Read("big.dll"), "old big");
  EXPECT_NE(inst.Read("FilesDB").find("small.dll|2\r\n"), std::string::npos);
}

// A release may hold a file and one named like the old download form of it;
// installing the first must not delete the second.
TEST_F(EndToEnd, AFileNamedLikeAnOldDownloadIsKept) {
  Installation inst;
  inst.SetBaseUrl(Base());
  testing_support::WriteBytes(inst / "x.dll.html", "old page");
  ServeGate("");
  ServeCatalogue({u"x.dll.html|1", u"x.dll|1"});
  ServeFile("x.dll.html", "page");
  // Installed last, as the one that used to delete the other.
  ScriptedResponse slow = ScriptedResponse::Ok(Transfer("library"));
  slow.pieceSize = 16;
  slow.pause = 100ms;
  server_.Expect("/upd/x.dll.html", slow);

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
  EXPECT_EQ(inst.Read("x.dll.html"), "page");
  EXPECT_EQ(inst.Read("x.dll"), "library");
}

// A name that takes the longest file name the file system allows with the
// download's ".html" appended: the installed file's own replacement must fit
// as well.
TEST_F(EndToEnd, ANameAtTheLengthLimitIsInstalled) {
  Installation inst;
  inst.SetBaseUrl(Base());
  const std::string name(250, 'n');
  ServeGate("");
  ServeCatalogue({std::u16string(name.begin(), name.end()) + u"|1"});
  ServeFile(name, "long");

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
  EXPECT_EQ(inst.Read(name), "long");
  EXPECT_EQ(inst.Read("FilesDB"), name + "|1\r\n");
}

// Temporary files of an interrupted replace are removed before the workers
// start, in the installation folder and the catalogue's folders; names of
// another form, and a file that the catalogue itself lists, stay.
TEST_F(EndToEnd, LeftoversOfAnInterruptedReplaceAreRemoved) {
  Installation inst;
  inst.SetBaseUrl(Base());
  fs::create_directory(inst / "sub");
  fs::create_directory(inst / "other");
  const std::vector<std::string> leftovers = {"~rer00", "~rerz9", "sub/~rer1a", "~rer000", "sub/~rerzz9a"};
  const std::vector<std::string> others = {"~rer0", "~rer00000", "x~rer00", "~rer00.dll", "a.dll.html",
                                           "sub/~rer1", "other/~rer00", "sub/~rer2b"};
  for (const auto& name : leftovers) testing_support::WriteBytes(inst / name, "left over");
  for (const auto& name : others) testing_support::WriteBytes(inst / name, "other");
  testing_support::WriteBytes(inst / "FilesDB", "sub\\~rer2b|1\r\n");
  ServeGate("");
  ServeCatalogue({u"sub\\~rer2b|1", u"sub\\b.dll|1"});
  ServeFile("sub%5Cb.dll", "b");

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(inst.Read("sub/b.dll"), "b");
  for (const auto& name : leftovers) EXPECT_FALSE(inst.Exists(name)) << name;
  for (const auto& name : others) EXPECT_EQ(inst.Read(name), "other") << name;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(inst.folder())) files += entry.is_regular_file() ? 1 : 0;
  // The program, the settings, FilesDB, the run log, the others and sub\b.dll.
  EXPECT_EQ(files, 4 + others.size() + 1);
}

// Install journals someone planted in the folder, each of which would once
// have moved the settings or the key: the journal is refused and removed
// before any setting is read, nothing moves, and the run goes to the server
// the settings name.
TEST_F(EndToEnd, APlantedInstallJournalMovesNeitherTheSettingsNorTheKey) {
  const std::string planted = "http://127.0.0.1:1/planted\r\n";
  const std::string hash(64, 'a');
  const struct {
    const char* title;
    std::string journal;
  } cases[] = {
      // The old format: the settings set aside, the planted ones put in place.
      {"settings replaced (older format)", "rer-journal 1\nmove ~rer02 ~rer01 AutoUpdate.ini\nfilesdb 0\nend\ncommitted\n"},
      {"settings replaced", "rer-journal 2\nrelease 0\nmove ~rer02 " + hash + " ~rer01 " + hash +
                                " AutoUpdate.ini\nfilesdb 0\nend\ncommitted\n"},
      // Undone, the key would go to the staged name.
      {"key set aside", "rer-journal 2\nrelease 0\nmove ~rer03 " + hash + " - - AutoUpdate.key\nfilesdb 0\nend\n"},
  };
  server_.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{\"RANDOM\":0}", "application/json"), std::size(cases));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Installation inst;
    inst.SetBaseUrl(Base());
    const std::string settings = inst.Read("AutoUpdate.ini");
    testing_support::WriteBytes(inst / "AutoUpdate.key", signed_release_fixtures::kKeyA);
    testing_support::WriteBytes(inst / "~rer02", planted);
    testing_support::WriteBytes(inst / "FilesDB", "AutoUpdate.ini|1\r\n");
    testing_support::WriteBytes(inst / "FilesDB.journal", c.journal);

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(inst.Read("AutoUpdate.ini"), settings);
    EXPECT_EQ(inst.Read("AutoUpdate.key"), signed_release_fixtures::kKeyA);
    EXPECT_FALSE(inst.Exists("~rer01"));
    EXPECT_FALSE(inst.Exists("~rer03"));
    EXPECT_EQ(inst.Read("FilesDB"), "AutoUpdate.ini|1\r\n");
    EXPECT_FALSE(inst.Exists("FilesDB.journal"));
    EXPECT_TRUE(inst.LogHas("install journal refused, nothing moved: ")) << inst.Log();
    EXPECT_TRUE(inst.LogHas("gate: RANDOM is 0")) << inst.Log();
  }
}

// On kept connections the workers send the requests of their next lines
// ahead of the answers; an answer that breaks its framing fails only its own
// attempt, and from then on the run sends one request at a time.
TEST_F(EndToEnd, RequestsGoAheadOnKeptConnectionsUntilAnAnswerCannotBeRead) {
  Installation inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  std::vector<std::u16string> lines;
  // Taken last: its request goes on a kept connection.
  lines.push_back(u"bad.dll|1");
  ScriptedResponse broken = ScriptedResponse::KeepAlive("");
  broken.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nnot a chunk size\r\n";
  broken.close = true;
  server_.Expect("/upd/bad.dll.html", broken);
  server_.Expect("/upd/bad.dll.html", ScriptedResponse::KeepAlive(Transfer("bad, then good")));
  for (int i = 1; i <= 15; ++i) {
    const std::string name = NumberedName(i);
    lines.push_back(std::u16string(name.begin(), name.end()) + u"|1");
    ScriptedResponse file = ScriptedResponse::KeepAlive(Transfer("content of " + name));
    // The lines taken first, one by each worker, are answered once all three
    // have been asked for (after the gate and the catalogue): no worker's
    // first request is bad.dll's.
    if (i > 12) file.afterRequestsInAll = 5;
    server_.Allow("/upd/" + name + ".html", file);
  }
  ServeCatalogue(lines);

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{}) << inst.Log();
  EXPECT_EQ(Printed(result.standardError, "progress: ").back(), "16/16");
  EXPECT_EQ(inst.Read("bad.dll"), "bad, then good");
  std::string expectedDb;
  for (int i = 1; i <= 15; ++i) {
    const std::string name = NumberedName(i);
    EXPECT_EQ(inst.Read(name), "content of " + name);
  }
  const std::string filesDb = inst.Read("FilesDB");
  for (const auto& line : lines) {
    const std::string text = os::Utf16ToUtf8(line) + "\r\n";
    EXPECT_EQ(filesDb.find(text), filesDb.rfind(text)) << filesDb;
    EXPECT_NE(filesDb.find(text), std::string::npos) << filesDb;
  }
  const std::string log = inst.Log();
  EXPECT_NE(log.find(" pipelined "), std::string::npos) << log;
  EXPECT_NE(log.find("pipelining off for the rest of the run: an answer could not be read: malformed chunk size"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("bad.dll attempt=1 "), std::string::npos) << log;
  EXPECT_NE(log.find("bad.dll attempt=2 "), std::string::npos) << log;
  EXPECT_NE(log.find(" main end files=16 failed=0 "), std::string::npos) << log;
  ExpectNoDownloadLeftovers(inst);
}

// A file whose first attempt fails to unpack while its worker has requests
// due still has its second attempt, and the run names it.
TEST_F(EndToEnd, AnUnpackFailureWithRequestsDueIsStillReported) {
  Installation inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  std::vector<std::u16string> lines;
  for (int i = 1; i <= 40; ++i) {
    const std::string name = NumberedName(i);
    if (i == 20) {
      lines.push_back(u"bad.dll|1");
      server_.Allow("/upd/bad.dll.html", ScriptedResponse::KeepAlive("not a zlib stream"));
    }
    lines.push_back(std::u16string(name.begin(), name.end()) + u"|1");
    server_.Allow("/upd/" + name + ".html", ScriptedResponse::KeepAlive(Transfer("content of " + name)));
  }
  ServeCatalogue(lines);
  const ProcessResult result = inst.Run();
  EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: bad.dll"})
      << inst.Log();
  EXPECT_TRUE(inst.LogHas("bad.dll attempt=2 ")) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" failed=1 ")) << inst.Log();
  EXPECT_FALSE(inst.Exists("bad.dll"));
}

TEST_F(EndToEnd, AnUnpackableFileStopsTheWorkersAfterTheirCurrentLine) {
  // A body that is no zlib stream, and a success answer with no body at all.
  for (const std::string body : {"not a zlib stream", ""}) {
    SCOPED_TRACE("body \"" + body + "\"");
    ScriptedServer server;
    Installation inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    testing_support::WriteBytes(inst / "bad.dll", "old bad");
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
    // Taken first (last line); the slow ones are still in flight when it fails.
    server.Expect("/upd/SFilesDB.rer.html",
                  ScriptedResponse::Ok(Catalogue({u"never1.dll|1", u"never2.dll|1", u"slow1.dll|1",
                                                  u"slow2.dll|1", u"bad.dll|1"})));
    server.Expect("/upd/bad.dll.html", ScriptedResponse::Ok(body), 2);
    for (const char* name : {"slow1.dll", "slow2.dll"}) {
      ScriptedResponse slow = ScriptedResponse::Ok(Transfer(name));
      slow.delay = 3000ms;
      server.Expect(std::string("/upd/") + name + ".html", slow);
    }

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: bad.dll"});
    EXPECT_EQ(inst.Read("bad.dll"), "old bad");
    ExpectNoDownloadLeftovers(inst);
    EXPECT_TRUE(inst.LogHas("bad.dll attempt=2 ")) << inst.Log();
    EXPECT_TRUE(inst.LogHas("failed: unpack: decompression error")) << inst.Log();
    EXPECT_EQ(inst.Read("slow1.dll"), "slow1.dll");
    EXPECT_EQ(inst.Read("slow2.dll"), "slow2.dll");
    for (const auto& target : server.Targets()) EXPECT_EQ(target.find("never"), std::string::npos) << target;
  }
}

TEST_F(EndToEnd, AnInstalledFileHeldOpenFailsToInstall) {
  Installation inst;
  inst.SetBaseUrl(Base());
  testing_support::WriteBytes(inst / "held.dll", "old");
  ServeGate("");
  ServeCatalogue({u"held.dll|2"});
  ServeFile("held.dll", "new", 2);
  auto holder = os::OpenExclusiveReader(inst.dir().ProgramPath() + u"held.dll");

  const ProcessResult result = inst.Run();
  holder.reset();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: held.dll"});
  EXPECT_EQ(inst.Read("held.dll"), "old");
  EXPECT_FALSE(inst.Exists("FilesDB"));
  // The first attempt waited for the file with growing pauses, about 2 s in
  // all; the second found the wait spent.
  const std::string log = inst.Log();
  std::size_t retries = 0;
  for (std::size_t at = log.find("file-retry held.dll"); at != std::string::npos;
       at = log.find("file-retry held.dll", at + 1)) {
    ++retries;
  }
  EXPECT_EQ(retries, 6u) << log;
  EXPECT_NE(log.find("file-retry held.dll held (install path is in use or read-only), try 2 after 50 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("try 7 after 650 ms"), std::string::npos) << log;
  EXPECT_NE(log.find("held.dll attempt=2 "), std::string::npos) << log;
  EXPECT_NE(log.find("failed: install: install path is in use or read-only"), std::string::npos) << log;
}

TEST_F(EndToEnd, AFileHeldForAMomentIsInstalledAfterARetry) {
  Installation inst;
  inst.SetBaseUrl(Base());
  testing_support::WriteBytes(inst / "scanned.dll", "old");
  ServeGate("");
  ServeCatalogue({u"scanned.dll|2"});
  ServeFile("scanned.dll", "new");
  // Plays an antivirus that holds the file until the updater has retried once.
  testing_support::ProcessOptions holderOptions;
  holderOptions.arguments = {Utf8(inst / "scanned.dll"),
                             Utf8(inst / "release")};
  holderOptions.arguments.insert(holderOptions.arguments.begin(), "hold-until");
  testing_support::RunningProcess holder(OS_PROBE_PATH, holderOptions);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (holder.StandardErrorSoFar().find("holding") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  testing_support::RunningProcess updater(inst.exe(), inst.Options());
  while (!inst.LogHas("file-retry scanned.dll") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  testing_support::WriteBytes(inst / "release", "");
  EXPECT_EQ(holder.Wait().exitCode, 0);
  const ProcessResult result = updater.Wait();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError << inst.Log();
  EXPECT_EQ(inst.Read("scanned.dll"), "new");
  EXPECT_EQ(inst.Read("FilesDB"), "scanned.dll|2\r\n");
  EXPECT_TRUE(inst.LogHas("scanned.dll attempt=1 http://")) << inst.Log();
  EXPECT_FALSE(inst.LogHas("attempt=2")) << inst.Log();
}

TEST_F(EndToEnd, ChinesePathsAreRequestedByTheirCodePageBytes) {
  Installation inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  ServeCatalogue({u"插件\\报表.dll|1", u"bin\\my file+x~.dll|1"});
  ServeFile("%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll", "report");
  ServeFile("bin%5Cmy+file%2Bx%7E.dll", "spaced");

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
  EXPECT_EQ(inst.Read("插件/报表.dll"), "report");
  EXPECT_EQ(inst.Read("bin/my file+x~.dll"), "spaced");
  const std::string filesDb = inst.Read("FilesDB");
  EXPECT_NE(filesDb.find("\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll|1\r\n"), std::string::npos);
}

TEST_F(EndToEnd, PathsThatTryToEscapeAreNeverRequestedOrWritten) {
  Installation inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  ServeCatalogue({u"..\\escaped.dll|1", u"ok.dll|1"});
  ServeFile("ok.dll", "ok");

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: ..\\escaped.dll"});
  EXPECT_FALSE(fs::exists(inst.dir().path().parent_path() / "escaped.dll"));
  EXPECT_FALSE(fs::exists(inst.dir().path().parent_path() / "escaped.dll.html"));
  EXPECT_EQ(inst.Read("ok.dll"), "ok");
  EXPECT_TRUE(inst.LogHas("..\\escaped.dll attempt=1 failed: refused path")) << inst.Log();
}

TEST_F(EndToEnd, WorkerCountAndProgressFollowTheNumberOfLines) {
  for (int lines : {1, 3, 4}) {
    SCOPED_TRACE(lines);
    ScriptedServer server;
    Installation inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
    std::vector<std::u16string> catalogue;
    for (int i = 0; i < lines; ++i) {
      const std::string name = NumberedName(i);
      catalogue.push_back(std::u16string(name.begin(), name.end()) + u"|1");
      server.Expect("/upd/" + name + ".html", ScriptedResponse::Ok(Transfer(name)));
    }
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue(catalogue)));
    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    const auto status = Printed(result.standardError, "status: ");
    EXPECT_EQ(status.front(), "检测到 " + std::to_string(lines) + "个新文件！");
    EXPECT_EQ(Printed(result.standardError, "progress: ").back(),
              std::to_string(lines) + "/" + std::to_string(lines));
    for (int i = 0; i < lines; ++i) {
      EXPECT_EQ(inst.Read(NumberedName(i)), NumberedName(i));
    }
    EXPECT_EQ(std::count(status.begin(), status.end(), ">>[0] 更新 f0.dll 文件..."), 1);
  }
}

TEST_F(EndToEnd, GateDecisionsThroughTheRealProgram) {
  // Without the target file (or without an identifier) no draw is made, so
  // every row has one outcome; the rows with both draw with divisor 1 or a
  // negative divisor, which are certain too.
  struct Case {
    const char* name;
    std::string body;
    std::string account;
    bool withTarget;
    const char* outcome;  // "stops": no catalogue request; "catalogue"; "fails": catalogue phase fails
  };
  const Case cases[] = {
      {"empty object", "{}", "A001", true, "catalogue"},
      {"other keys only", "{\"rand\":0,\"url\":\"x\"}", "A001", true, "catalogue"},
      {"RANDOM 0 with no identifier", "{\"RANDOM\":0}", "", false, "stops"},
      {"RANDOM \"0\"", "{\"RANDOM\":\"0\"}", "A001", false, "stops"},
      {"RANDOM \"x\"", "{\"RANDOM\":\"x\"}", "A001", false, "stops"},
      {"RANDOM null", "{\"RANDOM\":null}", "A001", false, "stops"},
      {"RANDOM false", "{\"RANDOM\":false}", "A001", true, "stops"},
      {"RANDOM true", "{\"RANDOM\":true}", "A001", true, "catalogue"},
      {"RANDOM \" 7\" without target", "{\"RANDOM\":\" 7\"}", "A001", false, "catalogue"},
      {"RANDOM \"7 \"", "{\"RANDOM\":\"7 \"}", "A001", false, "stops"},
      {"RANDOM 2.5 without identifier", "{\"RANDOM\":2.5}", "", true, "catalogue"},
      {"RANDOM 3.5 without target", "{\"RANDOM\":3.5}", "A001", false, "catalogue"},
      {"RANDOM 4294967296", "{\"RANDOM\":4294967296}", "A001", false, "stops"},
      {"RANDOM 0.4", "{\"RANDOM\":0.4}", "A001", false, "stops"},
      {"negative RANDOM draws and ends", "{\"RANDOM\":-1}", "A001", true, "stops"},
      {"negative RANDOM without target", "{\"RANDOM\":-1}", "A001", false, "catalogue"},
      {"ACCDB other case", "{'ACCDB': 'a001'}", "A001", true, "catalogue"},
      {"ACCDB differs", "{ACCDB: \"A002\"}", "A001", true, "stops"},
      {"ACCDB blanks", "{\"ACCDB\":\"   \"}", "A001", true, "catalogue"},
      {"ACCDB null", "{\"ACCDB\":null}", "A001", true, "stops"},
      {"ACCDB with an empty identifier", "{\"ACCDB\":\"B9\"}", "", true, "catalogue"},
      {"URL empty keeps the base", "{\"URL\":\"\"}", "A001", true, "catalogue"},
      {"URL blanks", "{\"URL\":\"  \"}", "A001", true, "fails"},
      {"URL null", "{\"URL\":null}", "A001", true, "fails"},
      {"HTML page", "<html><body>hello</body></html>", "A001", true, "catalogue"},
      {"comment, trailing text", "/* gate */ {\"RANDOM\":0} {}", "A001", true, "stops"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Installation inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    if (!c.account.empty()) inst.SetAccount(c.account);
    if (c.withTarget) inst.AddTarget();
    server.Expect("/upd/?ACCDB=" + c.account, ScriptedResponse::Ok(c.body, "application/json"));
    const std::string outcome = c.outcome;
    if (outcome == "catalogue") server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({})));
    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    const auto status = Printed(result.standardError, "status: ");
    std::vector<std::string> expected;
    if (outcome == "catalogue") expected = {"检测到 0个新文件！"};
    if (outcome == "fails") expected = {"连接服务器失败!"};
    EXPECT_EQ(status, expected) << result.standardError;
    if (c.withTarget) {
      EXPECT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
    }
  }
}

TEST_F(EndToEnd, GateStatusesAndRedirectToASecondServer) {
  ScriptedServer second;
  Installation inst;
  inst.SetBaseUrl(Base());
  server_.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{\"URL\":\"" + second.BaseUrl() + "/mirror\"}"));
  second.Expect("/mirror/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({u"m.dll|1"})));
  second.Expect("/mirror/m.dll.html", ScriptedResponse::Ok(Transfer("mirrored")));
  EXPECT_EQ(inst.Run().exitCode, 0);
  EXPECT_EQ(inst.Read("m.dll"), "mirrored");

  for (int status : {404, 302}) {
    ScriptedServer server;
    Installation other;
    other.SetBaseUrl(server.BaseUrl());
    server.Expect("/?ACCDB=", ScriptedResponse::Status(status, "No"));
    server.Expect("/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({})));
    EXPECT_EQ(other.Run().exitCode, 0);
  }
}

// The run ends before any request, and the hand-off starts the target and
// the batch file all the same.
TEST_F(EndToEnd, ATargetFileInUseEndsTheRunBeforeAnyRequest) {
  Installation inst;
  inst.SetBaseUrl(Base());
  inst.AddTarget("ZEDIVE.exe");
  inst.AddTarget();
  inst.AddBatchFile();
  auto holder = os::OpenExclusiveReader(inst.dir().ProgramPath() + u"ZEDIVE.exe");
  const ProcessResult result = inst.Run({"x"});
  holder.reset();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(Printed(result.standardError, "status: ").empty());
  ASSERT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
  EXPECT_EQ(inst.Read("ZORIdedir.exe.started"), "argc=1\narg=x\nend\n");
  EXPECT_TRUE(inst.WaitForFile("regsvr32midas.bat.started"));
  EXPECT_TRUE(inst.LogHas(" run-end target in use: ZEDIVE.exe")) << inst.Log();
}

// An installation folder whose name code page 936 cannot hold: the paths
// that go through the ANSI round trip name nothing, so ACCDB.zsq is not read
// and the target is not started, while AutoUpdate.ini (read without it) is.
TEST_F(EndToEnd, AnInstallationFolderOutsideTheCodePage) {
  Installation inst("client-updater", "\xEA\xB0\x80\xEB\x82\x98");  // Hangul
  inst.SetBaseUrl(Base());
  inst.SetAccount("A001");
  inst.AddTarget();
  inst.AddBatchFile();
  ServeGate("");
  ServeCatalogue({});

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"检测到 0个新文件！"})
      << result.standardError;
  EXPECT_TRUE(inst.WaitForFile("regsvr32midas.bat.started"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(inst.Exists("ZORIdedir.exe.started"));
}

TEST_F(EndToEnd, ASecondUpdaterEndsSilentlyWhileTheFirstRuns) {
  Installation first;
  first.SetBaseUrl(Base());
  first.AddTarget();
  ScriptedResponse slowGate = ScriptedResponse::Ok("{\"RANDOM\":0}");
  slowGate.delay = 3000ms;
  server_.Expect("/upd/?ACCDB=", slowGate);

  testing_support::RunningProcess running(first.exe(), first.Options());
  ASSERT_TRUE(server_.WaitForRequests(1, 30s));
  for (const char* program : {"client-updater", "pos-updater"}) {
    Installation second(program);
    second.SetBaseUrl(Base());
    second.AddTarget();
    second.AddTarget("ZEDIVE.exe");
    const ProcessResult refused = second.Run();
    EXPECT_EQ(refused.exitCode, 0);
    EXPECT_EQ(refused.standardError, "");
    EXPECT_TRUE(second.LogHas(" main refused another updater is running")) << second.Log();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(second.Exists("ZORIdedir.exe.started"));
    EXPECT_FALSE(second.Exists("ZEDIVE.exe.started"));
  }
  EXPECT_EQ(running.Wait().exitCode, 0);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(EndToEnd, ProgramsStartedAtExitDoNotKeepTheInstanceLock) {
  Installation first;
  first.AddTarget();
  testing_support::WriteBytes(first / "ZORIdedir.exe.linger", "20000");
  EXPECT_EQ(first.Run().exitCode, 0);
  ASSERT_TRUE(first.WaitForFile("ZORIdedir.exe.started"));

  // The target still runs; a new updater must not be refused because of it.
  Installation next;
  next.SetBaseUrl(Base());
  server_.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
  server_.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({})));
  const ProcessResult result = next.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"检测到 0个新文件！"});
}

// Two test runs on one machine, or a test run beside a demo, never meet:
// the updaters a test starts take their instance lock in a runtime folder
// of that test, so the machine-wide lock, held here by the test itself,
// stops none of them.
TEST_F(EndToEnd, TheMachineWideInstanceLockDoesNotStopATestsUpdater) {
  if (kWindows) GTEST_SKIP() << "under Wine the instance mutex belongs to the Wine prefix, one per checkout";
  // Ours now, or already another program's: taken either way.
  os::AcquireSingleInstance();
  Installation inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  ServeCatalogue({});
  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"检测到 0个新文件！"})
      << result.standardError;
  EXPECT_FALSE(inst.LogHas("another updater is running")) << inst.Log();
}

// The instance lock lasts as long as the process, through the hand-off:
// with the updater held at its very end (strace delays its exit_group), the
// target it started is running, and a second updater is refused.
TEST_F(EndToEnd, TheInstanceLockIsHeldWhileTheHandOffStartsThePrograms) {
  if (kWindows) GTEST_SKIP() << "needs strace to hold the process at its end";
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "no strace";
  Installation first;
  first.SetBaseUrl(Base());
  first.AddTarget();
  testing_support::WriteBytes(first / "ZORIdedir.exe.linger", "20000");
  ServeGate("");
  ServeCatalogue({});
  testing_support::ProcessOptions options = first.Options();
  options.arguments = {"-o", "/dev/null", "-e", "trace=exit_group", "-e",
                       "inject=exit_group:delay_enter=4000000", first.exe().string()};
  testing_support::RunningProcess running(strace, options);
  ASSERT_TRUE(first.WaitForFile("ZORIdedir.exe.started"));
  ASSERT_TRUE(running.Running());

  Installation second;
  second.SetBaseUrl(Base());
  second.AddTarget();
  const ProcessResult refused = second.Run();
  EXPECT_TRUE(running.Running()) << "the first updater ended too early for the test to tell";
  EXPECT_EQ(refused.exitCode, 0);
  EXPECT_EQ(refused.standardError, "");
  EXPECT_EQ(running.Wait().exitCode, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second.Exists("ZORIdedir.exe.started"));
  EXPECT_EQ(server_.Requests().size(), 2u);

  // The target still runs and holds nothing of the lock.
  server_.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
  server_.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({})));
  const ProcessResult next = second.Run();
  EXPECT_EQ(Printed(next.standardError, "status: "), std::vector<std::string>{"检测到 0个新文件！"});
}

TEST_F(EndToEnd, TerminationMidDownloadQuitsWithoutHandOffOrHalfFiles) {
  Installation inst;
  inst.SetBaseUrl(Base());
  inst.AddTarget();
  inst.AddBatchFile();
  testing_support::WriteBytes(inst / "big.dll", "old big");
  ServeGate("");
  ServeCatalogue({u"big.dll|2"});
  ServeSlowBigFile();

  testing_support::RunningProcess running(inst.exe(), inst.Options());
  ASSERT_TRUE(server_.WaitForRequests(3, 30s));
  std::this_thread::sleep_for(500ms);
  running.Terminate();
  const ProcessResult result = running.Wait();
  // A window program on Windows gets no termination request it could answer;
  // there the runner ends it from outside and the exit code is the runner's.
  if (!kWindows) {
    EXPECT_EQ(result.exitCode, 0);
  }
  EXPECT_TRUE(inst.Read("big.dll") == "old big");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(inst.Exists("ZORIdedir.exe.started"));
  EXPECT_FALSE(inst.Exists("regsvr32midas.bat.started"));
  server_.ForgetExpectations();
}

TEST_F(EndToEnd, AMissingTargetOnlyRunsTheBatchFile) {
  Installation inst;
  inst.AddBatchFile();
  // No settings at all: every request fails, the run still ends in the hand-off.
  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"连接服务器失败!"});
  EXPECT_TRUE(inst.WaitForFile("regsvr32midas.bat.started"));
  EXPECT_TRUE(inst.LogHas("no server URL: ")) << inst.Log();
  EXPECT_TRUE(inst.LogHas("failed: not an http or https URL: /?ACCDB=; no rules apply")) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" main hand-off no target application at ")) << inst.Log();
}

TEST_F(EndToEnd, AServerThatCannotBeReachedIsLoggedWithItsReason) {
  Installation inst;
  // A port nobody listens on: the scripted server's, once it is gone.
  std::string base;
  {
    ScriptedServer gone;
    base = gone.BaseUrl();
  }
  inst.SetBaseUrl("http://user:secret@" + base.substr(7) + "/upd");
  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"连接服务器失败!"});
  EXPECT_TRUE(inst.LogHas("/upd/?ACCDB= status=0 failed: GET http://127.0.0.1:")) << inst.Log();
  EXPECT_TRUE(inst.LogHas("cannot connect to 127.0.0.1 port ")) << inst.Log();
  EXPECT_FALSE(inst.LogHas("secret")) << inst.Log();
}

// AutoUpdate.proxy names a proxy that asks for the logon's Negotiate or
// NTLM. Others may create files in the installation folder, so the file may
// have been planted to catch that exchange: the proxy gets no token of it,
// and the run ends as a failed connection with the reason in its log.
TEST_F(EndToEnd, AProxyNamedByTheProxyFileGetsNoExchangeOfTheLogon) {
  ScriptedServer proxy;
  ScriptedResponse challenge;
  challenge.raw =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
      "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n";
  challenge.close = false;
  for (const char* target : {"http://updates.example/upd/?ACCDB=", "http://updates.example/upd/SFilesDB.rer.html"}) {
    proxy.Allow(target, challenge);
  }
  Installation inst;
  inst.SetBaseUrl("http://updates.example/upd");
  testing_support::WriteBytes(inst / "AutoUpdate.proxy", proxy.BaseUrl() + "\r\n");
  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{"连接服务器失败!"});
  EXPECT_TRUE(inst.LogHas("proxy wants the logon's NTLM/Negotiate credentials, which are given only to proxies of "
                          "the system's settings, not to one named by AutoUpdate.proxy (schemes offered: "
                          "Negotiate, NTLM)"))
      << inst.Log();
  const std::vector<std::string> requests = proxy.Requests();
  EXPECT_FALSE(requests.empty());
  for (const std::string& request : requests) {
    EXPECT_EQ(request.find("Proxy-Authorization"), std::string::npos) << request;
  }
}

namespace fx = signed_release_fixtures;

using testing_support::FromHex;

// The catalogue lines a release document signs (code page 936 bytes), in order.
std::vector<std::string> SignedLines(const std::string& document) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < document.size()) {
    const std::size_t end = document.find('\n', at);
    const std::string line = document.substr(at, end - at);
    at = end + 1;
    if (line.rfind("file ", 0) != 0) continue;
    std::size_t field = 0;
    for (int blanks = 0; blanks < 4; ++blanks) field = line.find(' ', field) + 1;
    lines.push_back(line.substr(field));
  }
  return lines;
}

std::uint64_t SequenceOf(const std::string& document) {
  const std::size_t at = document.find("sequence ") + 9;
  return std::stoull(document.substr(at, document.find('\n', at) - at));
}

// An installation that trusts key A and holds release 1 apart from a.dll, so
// that a.dll is the one new file (the fixtures carry its transfer files only).
struct SignedInstallation {
  Installation inst;
  std::string doc1 = FromHex(fx::k_doc1);
  std::string filesDb;
  SignedInstallation() {
    testing_support::WriteBytes(inst / "AutoUpdate.key", fx::kKeyA);
    for (const std::string& line : SignedLines(doc1)) {
      if (line.rfind("a.dll|", 0) == 0) continue;
      filesDb += line + "\r\n";
      const std::string path = os::Utf16ToUtf8(os::FromAnsi(line.substr(0, line.find('|'))));
      std::string relative = path;
      std::replace(relative.begin(), relative.end(), '\\', '/');
      fs::create_directories((inst / relative).parent_path());
      testing_support::WriteBytes(inst / relative, "present");
    }
    testing_support::WriteBytes(inst / "FilesDB", filesDb);
  }
};

TEST_F(EndToEnd, ASignedReleaseIsVerifiedAndInstalled) {
  SignedInstallation signedInst;
  Installation& inst = signedInst.inst;
  inst.SetBaseUrl(Base());
  ServeGate("");
  server_.Expect("/upd/SFilesDB.sig.html", ScriptedResponse::Ok(signedInst.doc1, "text/html"));
  server_.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(FromHex(fx::k_catalogue1), "text/html"));
  server_.Expect("/upd/a.dll.html", ScriptedResponse::Ok(FromHex(fx::k_adll1), "text/html"));

  const ProcessResult result = inst.Run();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Printed(result.standardError, "status: ").front(), "检测到 1个新文件！") << result.standardError;
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
  EXPECT_EQ(inst.Read("a.dll"), "first a.dll\n");
  // The current lines (in the difference's order), then the installed one.
  const std::string filesDb = inst.Read("FilesDB");
  const std::string installed = SignedLines(signedInst.doc1)[0] + "\r\n";
  EXPECT_EQ(filesDb.size(), signedInst.filesDb.size() + installed.size()) << filesDb;
  EXPECT_EQ(filesDb.substr(filesDb.size() - std::min(filesDb.size(), installed.size())), installed) << filesDb;
  EXPECT_EQ(inst.Read("FilesDB.seq"), std::to_string(SequenceOf(signedInst.doc1)) + "\n");
  EXPECT_TRUE(inst.LogHas(" release verified: sequence=")) << inst.Log();
}

// Every refusal leaves the installation folder and FilesDB as they were.
TEST_F(EndToEnd, SignedReleaseRefusalsInstallNothing) {
  const std::string doc1 = FromHex(fx::k_doc1);
  const std::string adll1 = FromHex(fx::k_adll1);
  std::string changedFile = adll1;
  changedFile[changedFile.size() / 2] ^= 0x01;
  std::string cutDocument = doc1.substr(0, doc1.size() / 2);
  std::string otherFormat = doc1;
  otherFormat.replace(0, std::string("rer-release 1").size(), "rer-release 2");
  struct Case {
    const char* name;
    std::string document;  // empty: 404
    std::string catalogue;  // empty: not requested
    std::string file;       // empty: not requested
    std::string sequenceBefore;
    const char* logged;
  };
  const std::string catalogue1 = FromHex(fx::k_catalogue1);
  const Case cases[] = {
      {"missing document", "", "", "", "", "release document request failed"},
      {"cut-off document", cutDocument, "", "", "", "release refused: "},
      {"other key", FromHex(fx::k_docb), "", "", "", "signature"},
      {"changed format version", otherFormat, "", "", "", "release refused: "},
      {"older release replayed", doc1, "", "", std::to_string(SequenceOf(doc1) + 1) + "\n",
       "an older release replayed"},
      {"changed catalogue", doc1, FromHex(fx::k_catalogue2), "", "", "catalogue is "},
      {"file of the other release", doc1, catalogue1, FromHex(fx::k_adll2), "", "differs from the signed"},
      {"changed file", doc1, catalogue1, changedFile, "", "differs from the signed"},
      {"catalogue longer than signed", doc1, catalogue1 + std::string(4 << 20, 'x'), "", "",
       "catalogue is longer than the signed"},
      {"file body longer than signed", doc1, catalogue1, adll1 + std::string(4 << 20, 'x'), "",
       "body longer than the signed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    SignedInstallation signedInst;
    Installation& inst = signedInst.inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    inst.AddTarget();
    if (!c.sequenceBefore.empty()) testing_support::WriteBytes(inst / "FilesDB.seq", c.sequenceBefore);
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
    server.Expect("/upd/SFilesDB.sig.html", c.document.empty() ? ScriptedResponse::Status(404, "Not Found")
                                                               : ScriptedResponse::Ok(c.document, "text/html"));
    if (!c.catalogue.empty()) server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(c.catalogue, "text/html"));
    if (!c.file.empty()) server.Expect("/upd/a.dll.html", ScriptedResponse::Ok(c.file, "text/html"), 2);

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    const auto status = Printed(result.standardError, "status: ");
    if (c.file.empty()) {
      EXPECT_EQ(status, std::vector<std::string>{"更新数据校验失败!"}) << result.standardError;
    } else {
      EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: a.dll"})
          << result.standardError;
    }
    EXPECT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
    EXPECT_TRUE(inst.LogHas(c.logged)) << inst.Log();
    if (c.file.size() > (1u << 20)) {
      // Stopped at the signed size, not read to the end of the 4 MiB body.
      const std::string log = inst.Log();
      const std::size_t line = log.find("a.dll attempt=1 ");
      ASSERT_NE(line, std::string::npos) << log;
      const std::size_t bytes = log.find(" bytes=", line);
      ASSERT_NE(bytes, std::string::npos) << log;
      EXPECT_LT(std::stoull(log.substr(bytes + 7)), 1u << 20) << log;
    }
    EXPECT_EQ(inst.Read("FilesDB"), signedInst.filesDb);
    EXPECT_FALSE(inst.Exists("a.dll"));
    EXPECT_FALSE(inst.Exists("a.dll.html"));
    EXPECT_FALSE(inst.Exists("SFilesDB.rer"));
    EXPECT_EQ(inst.Exists("FilesDB.seq") ? inst.Read("FilesDB.seq") : std::string(),
              c.catalogue.empty() ? c.sequenceBefore : std::to_string(SequenceOf(doc1)) + "\n");
  }
}

namespace kept {

// `response` with one more header line after its status line.
ScriptedResponse WithHeader(ScriptedResponse response, const std::string& line) {
  response.raw.insert(response.raw.find("\r\n") + 2, line + "\r\n");
  return response;
}

// The first 256 bytes of `document`: the answer of a server that has it to
// the kept document's check.
ScriptedResponse FirstBytes(const std::string& document) {
  ScriptedResponse response;
  response.raw = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-255/" + std::to_string(document.size()) +
                 "\r\nContent-Length: 256\r\nConnection: close\r\n\r\n" + document.substr(0, 256);
  return response;
}

// What one run of a signed installation is served: the document's answers
// in turn, and the catalogue and a.dll when given (a request for anything
// else fails the test).
struct Serving {
  std::vector<ScriptedResponse> documentAnswers;
  std::string catalogue;
  std::string file;
};

struct Seen {
  ProcessResult result;
  std::vector<std::string> targets;
  // The If-Range of each release document request, "" for none (each one
  // with it asks for the first 256 bytes).
  std::vector<std::string> documentConditions;
};

// One run against `server`, which serves the installation's URL from one run
// to the next, as the kept document is for that URL alone.
Seen RunServed(Installation& inst, ScriptedServer& server, const Serving& serving) {
  inst.SetBaseUrl(server.BaseUrl() + "/upd");
  const std::size_t before = server.Requests().size();
  server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
  for (const ScriptedResponse& answer : serving.documentAnswers) server.Expect("/upd/SFilesDB.sig.html", answer);
  if (!serving.catalogue.empty()) {
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(serving.catalogue, "text/html"));
  }
  if (!serving.file.empty()) server.Expect("/upd/a.dll.html", ScriptedResponse::Ok(serving.file, "text/html"));
  Seen seen;
  seen.result = inst.Run();
  const std::vector<std::string> targets = server.Targets();
  seen.targets.assign(targets.begin() + static_cast<std::ptrdiff_t>(before), targets.end());
  const std::vector<std::string> requests = server.Requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    const std::string& request = requests[i];
    if (request.rfind("GET /upd/SFilesDB.sig.html ", 0) != 0) continue;
    const std::string header = "\r\nRange: bytes=0-255\r\nIf-Range: ";
    const std::size_t at = request.find(header);
    seen.documentConditions.push_back(
        at == std::string::npos ? "" : request.substr(at + header.size(), request.find("\r\n", at + header.size()) - at - header.size()));
  }
  return seen;
}

// Release 1 served with the entity tag "r1", as a web server gives one.
Serving FirstRelease() {
  return {{WithHeader(ScriptedResponse::Ok(FromHex(fx::k_doc1), "text/html"), "ETag: \"r1\"")},
          FromHex(fx::k_catalogue1), FromHex(fx::k_adll1)};
}

void ExpectNothingNew(const Seen& seen, Installation& inst) {
  EXPECT_EQ(Printed(seen.result.standardError, "status: "), std::vector<std::string>{"检测到 0个新文件！"})
      << seen.result.standardError << inst.Log();
  EXPECT_TRUE(Printed(seen.result.standardError, "message: ").empty()) << seen.result.standardError;
}

}  // namespace kept

// A release document request that gets no answer at all is the network, and
// ends the run as a server that cannot be reached; one that gets any answer
// that is not the signed document ends it as a release that fails its check.
// Either way nothing is installed and the target is started. One case is
// the check of a kept document, closed before any byte.
TEST_F(EndToEnd, ADocumentRequestWithoutAnswerIsTheServerFailingAnyOtherAnswerFailsTheCheck) {
  const std::string doc1 = FromHex(fx::k_doc1);
  std::string forged = doc1;
  char& signatureDigit = forged[forged.size() - 5];
  signatureDigit = signatureDigit == '0' ? '1' : '0';
  ScriptedResponse closedAtOnce = ScriptedResponse::Ok(doc1, "text/html");
  closedAtOnce.cutAfter = 0;
  ScriptedResponse closedAfterAPause = closedAtOnce;
  closedAfterAPause.delay = 3000ms;
  const std::string unreachable = "连接服务器失败!";
  const std::string refused = "更新数据校验失败!";
  // What the document request's log line and the run's end say.
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> document;  // none: nobody listens
    bool keptBefore;  // a first run verified release 1 and kept its document
    std::string status;
    const char* requestLogged;
    const char* endLogged;
  };
  const Case cases[] = {
      {"nobody listens", std::nullopt, false, unreachable, "status=0 bytes=0 failed: GET http://127.0.0.1:",
       "cannot connect to 127.0.0.1 port "},
      {"closed before any byte", closedAtOnce, false, unreachable, "status=0 bytes=0 failed: GET http://127.0.0.1:",
       "connection closed without a response"},
      {"closed without a byte after a pause", closedAfterAPause, false, unreachable,
       "status=0 bytes=0 failed: GET http://127.0.0.1:", "connection closed without a response"},
      {"kept document check closed before any byte", closedAtOnce, true, unreachable,
       "status=0 bytes=0 failed: GET http://127.0.0.1:", "connection closed without a response"},
      {"not found", ScriptedResponse::Status(404, "Not Found"), false, refused,
       "status=404 bytes=0 failed: GET http://127.0.0.1:", "HTTP status 404 Not Found"},
      {"a web page", ScriptedResponse::Ok("<html><body>Moved</body></html>", "text/html"), false, refused,
       "status=200 bytes=31 via=direct", "release document line 1: "},
      {"forged signature", ScriptedResponse::Ok(forged, "text/html"), false, refused, "status=200 bytes=644 via=direct",
       "signature does not match the key"},
  };
  // The last line of the log that holds `text`; empty when none does.
  const auto lastLineWith = [](const std::string& log, const std::string& text) {
    const std::size_t at = log.rfind(text);
    if (at == std::string::npos) return std::string();
    const std::size_t start = log.rfind('\n', at) + 1;
    return log.substr(start, log.find('\n', at) - start);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    SignedInstallation signedInst;
    Installation& inst = signedInst.inst;
    inst.AddTarget();
    if (c.keptBefore) {
      const kept::Seen first = kept::RunServed(inst, server, kept::FirstRelease());
      ASSERT_TRUE(inst.Exists("FilesDB.doc")) << first.result.standardError << inst.Log();
      ASSERT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
      fs::remove(inst / "ZORIdedir.exe.started");
    }
    std::string base = server.BaseUrl();
    if (c.document) {
      server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
      server.Expect("/upd/SFilesDB.sig.html", *c.document);
    } else {
      ScriptedServer gone;
      base = gone.BaseUrl();
    }
    inst.SetBaseUrl(base + "/upd");
    const auto snapshot = [&inst] {
      std::vector<std::string> files;
      for (const char* name : {"FilesDB", "FilesDB.seq", "FilesDB.doc", "FilesDB.cat", "a.dll"}) {
        files.push_back(inst.Exists(name) ? inst.Read(name) : "(none)");
      }
      return files;
    };
    const std::vector<std::string> before = snapshot();
    const std::size_t requestsBefore = server.Requests().size();

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(Printed(result.standardError, "status: "), std::vector<std::string>{c.status}) << result.standardError;
    EXPECT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(inst.Exists("SFilesDB.rer"));
    const std::vector<std::string> requests = server.Requests();
    for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].find("SFilesDB.rer.html"), std::string::npos) << requests[i];
      // The kept document's check, not a request for the whole document.
      if (c.keptBefore && requests[i].rfind("GET /upd/SFilesDB.sig.html ", 0) == 0) {
        EXPECT_NE(requests[i].find("\r\nRange: bytes=0-255\r\nIf-Range: \"r1\"\r\n"), std::string::npos)
            << requests[i];
      }
    }
    const std::string log = inst.Log();
    EXPECT_NE(lastLineWith(log, "/upd/SFilesDB.sig.html status=").find(c.requestLogged), std::string::npos) << log;
    const std::string runEnd = lastLineWith(log, " run-end ");
    EXPECT_NE(runEnd.find(c.status == unreachable ? " run-end release document request failed: GET http://127.0.0.1:"
                                                  : " run-end release verification failed: "),
              std::string::npos)
        << log;
    EXPECT_NE(runEnd.find(c.endLogged), std::string::npos) << log;
    EXPECT_EQ(runEnd.find(" (no answer)") != std::string::npos, c.status == unreachable) << log;
  }
}

// The second run of a signed release asks only whether the document changed
// (the server's 304) and takes the catalogue it kept; a new release is
// fetched in full and kept in turn.
TEST_F(EndToEnd, ASignedRunWithNothingNewSendsNoCatalogueRequest) {
  SignedInstallation signedInst;
  Installation& inst = signedInst.inst;
  const std::vector<std::string> unchanged{"/upd/?ACCDB=", "/upd/SFilesDB.sig.html"};

  const kept::Seen first = kept::RunServed(inst, server_, kept::FirstRelease());
  EXPECT_TRUE(Printed(first.result.standardError, "message: ").empty()) << first.result.standardError;
  EXPECT_EQ(inst.Read("a.dll"), "first a.dll\n");
  EXPECT_EQ(first.documentConditions, std::vector<std::string>{""});
  const std::string filesDb = inst.Read("FilesDB");

  const kept::Seen second = kept::RunServed(inst, server_, {{kept::FirstBytes(FromHex(fx::k_doc1))}, "", ""});
  kept::ExpectNothingNew(second, inst);
  EXPECT_EQ(second.targets, unchanged);
  EXPECT_EQ(second.documentConditions, std::vector<std::string>{"\"r1\""});
  EXPECT_TRUE(inst.LogHas(" status=206 bytes=256 via=direct")) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" release the server's document is the kept one: kept document used")) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" catalogue kept catalogue used: bytes=")) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" end files=0 failed=0 bytes=256 ")) << inst.Log();
  EXPECT_EQ(inst.Read("FilesDB"), filesDb);

  // Release 3 changes a.dll: the server's new document names another
  // catalogue, which is requested.
  const kept::Seen third = kept::RunServed(
      inst, server_, {{kept::WithHeader(ScriptedResponse::Ok(FromHex(fx::k_doc3), "text/html"), "ETag: \"r3\"")},
             FromHex(fx::k_catalogue3), FromHex(fx::k_adll3)});
  EXPECT_TRUE(Printed(third.result.standardError, "message: ").empty()) << third.result.standardError;
  EXPECT_EQ(third.documentConditions, std::vector<std::string>{"\"r1\""});
  EXPECT_EQ(inst.Read("a.dll"), "third a.dll\n");
  EXPECT_EQ(inst.Read("FilesDB.seq"), std::to_string(SequenceOf(FromHex(fx::k_doc3))) + "\n");

  const kept::Seen fourth = kept::RunServed(inst, server_, {{kept::FirstBytes(FromHex(fx::k_doc3))}, "", ""});
  kept::ExpectNothingNew(fourth, inst);
  EXPECT_EQ(fourth.targets, unchanged);
  EXPECT_EQ(fourth.documentConditions, std::vector<std::string>{"\"r3\""});
  EXPECT_EQ(inst.Read("a.dll"), "third a.dll\n");
}

// A server whose validator did not change with its document (file dates
// fixed by a build, or copied coarsely) sends the new document's first
// bytes: they are not the kept ones, so the whole document is fetched and
// the new release installed.
TEST_F(EndToEnd, AValidatorThatDidNotChangeCannotHideANewRelease) {
  SignedInstallation signedInst;
  Installation& inst = signedInst.inst;
  kept::Serving first = kept::FirstRelease();
  first.documentAnswers = {kept::WithHeader(ScriptedResponse::Ok(FromHex(fx::k_doc1), "text/html"), "ETag: \"same\"")};
  kept::RunServed(inst, server_, first);
  ASSERT_EQ(inst.Read("a.dll"), "first a.dll\n");

  const std::string doc3 = FromHex(fx::k_doc3);
  const kept::Seen second = kept::RunServed(
      inst, server_,
      {{kept::FirstBytes(doc3), kept::WithHeader(ScriptedResponse::Ok(doc3, "text/html"), "ETag: \"same\"")},
       FromHex(fx::k_catalogue3), FromHex(fx::k_adll3)});
  EXPECT_TRUE(Printed(second.result.standardError, "message: ").empty()) << second.result.standardError;
  EXPECT_EQ(second.documentConditions, (std::vector<std::string>{"\"same\"", ""}));
  EXPECT_TRUE(inst.LogHas("kept document not used: the server's document begins otherwise")) << inst.Log();
  EXPECT_EQ(inst.Read("a.dll"), "third a.dll\n");
  EXPECT_EQ(inst.Read("FilesDB.seq"), std::to_string(SequenceOf(doc3)) + "\n");
}

// A server that gives no validator of its document: the document is
// fetched whole every run (nothing is kept of it), the catalogue is kept.
TEST_F(EndToEnd, WithoutAValidatorTheDocumentIsFetchedWholeAndTheCatalogueKept) {
  SignedInstallation signedInst;
  Installation& inst = signedInst.inst;
  const std::string doc1 = FromHex(fx::k_doc1);
  const kept::Seen first =
      kept::RunServed(inst, server_, {{ScriptedResponse::Ok(doc1, "text/html")}, FromHex(fx::k_catalogue1), FromHex(fx::k_adll1)});
  EXPECT_TRUE(Printed(first.result.standardError, "message: ").empty()) << first.result.standardError;
  EXPECT_FALSE(inst.Exists("FilesDB.doc"));
  EXPECT_TRUE(inst.Exists("FilesDB.cat"));

  const kept::Seen second = kept::RunServed(inst, server_, {{ScriptedResponse::Ok(doc1, "text/html")}, "", ""});
  kept::ExpectNothingNew(second, inst);
  EXPECT_EQ(second.targets, (std::vector<std::string>{"/upd/?ACCDB=", "/upd/SFilesDB.sig.html"}));
  EXPECT_EQ(second.documentConditions, std::vector<std::string>{""});
  EXPECT_TRUE(inst.LogHas(" catalogue kept catalogue used: bytes=")) << inst.Log();
}

// Kept copies damaged on disk or cut short by an interrupted write are
// passed over for the server's own, and the run is what it would be without
// them.
TEST_F(EndToEnd, DamagedKeptCopiesAreNotUsed) {
  const std::string doc1 = FromHex(fx::k_doc1);
  const std::string catalogue1 = FromHex(fx::k_catalogue1);
  const ScriptedResponse wholeDocument =
      kept::WithHeader(ScriptedResponse::Ok(doc1, "text/html"), "ETag: \"r1\"");
  auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] ^= 0x01;
    return bytes;
  };
  struct Case {
    const char* name;
    std::function<void(Installation&)> damage;
    kept::Serving serving;
    std::vector<std::string> conditions;
    const char* logged;
  };
  const Case cases[] = {
      {"kept catalogue altered",
       [&](Installation& inst) {
         testing_support::WriteBytes(inst / "FilesDB.cat", flipped(inst.Read("FilesDB.cat"), catalogue1.size() / 2));
       },
       {{kept::FirstBytes(doc1)}, catalogue1, ""}, {"\"r1\""}, "kept catalogue not used: catalogue SHA-256 "},
      {"kept catalogue cut short, its temporary left",
       [&](Installation& inst) {
         testing_support::WriteBytes(inst / "FilesDB.cat", catalogue1.substr(0, catalogue1.size() / 2));
         testing_support::WriteBytes(inst / "~rerq7", catalogue1.substr(0, 10));
       },
       {{kept::FirstBytes(doc1)}, catalogue1, ""}, {"\"r1\""}, "kept catalogue not used: "},
      {"kept catalogue never written, its temporary left",
       [&](Installation& inst) {
         fs::remove(inst / "FilesDB.cat");
         testing_support::WriteBytes(inst / "~rerq7", catalogue1.substr(0, 10));
       },
       {{kept::FirstBytes(doc1)}, catalogue1, ""}, {"\"r1\""}, " catalogue http://"},
      {"kept document altered",
       [&](Installation& inst) {
         const std::string kept = inst.Read("FilesDB.doc");
         testing_support::WriteBytes(inst / "FilesDB.doc", flipped(kept, kept.size() - doc1.size() / 2));
       },
       {{kept::FirstBytes(doc1), wholeDocument}, "", ""}, {"\"r1\"", ""}, "kept document not used: "},
      {"kept document cut short",
       [&](Installation& inst) {
         const std::string kept = inst.Read("FilesDB.doc");
         testing_support::WriteBytes(inst / "FilesDB.doc", kept.substr(0, kept.size() - 40));
       },
       {{kept::FirstBytes(doc1), wholeDocument}, "", ""}, {"\"r1\"", ""}, "kept document not used: "},
      {"kept document's condition damaged",
       [&](Installation& inst) {
         std::string kept = inst.Read("FilesDB.doc");
         kept.replace(kept.find("If-Range: \"r1\""), 14, "If-Range: \"r\n1\"");
         testing_support::WriteBytes(inst / "FilesDB.doc", kept);
       },
       {{wholeDocument}, "", ""}, {""}, "kept document not used: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedInstallation signedInst;
    Installation& inst = signedInst.inst;
    ScriptedServer server;
    const kept::Seen first = kept::RunServed(inst, server, kept::FirstRelease());
    ASSERT_TRUE(Printed(first.result.standardError, "message: ").empty()) << first.result.standardError;
    ASSERT_TRUE(inst.Exists("FilesDB.cat") && inst.Exists("FilesDB.doc"));
    const std::string filesDb = inst.Read("FilesDB");
    c.damage(inst);

    const kept::Seen second = kept::RunServed(inst, server, c.serving);
    kept::ExpectNothingNew(second, inst);
    EXPECT_EQ(second.documentConditions, c.conditions);
    EXPECT_TRUE(inst.LogHas(c.logged)) << inst.Log();
    EXPECT_EQ(inst.Read("a.dll"), "first a.dll\n");
    EXPECT_EQ(inst.Read("FilesDB"), filesDb);
    // The kept copies are release 1's again.
    EXPECT_EQ(inst.Read("FilesDB.cat"), catalogue1);
    const std::string keptDocument = inst.Read("FilesDB.doc");
    EXPECT_EQ(keptDocument.substr(keptDocument.size() - std::min(keptDocument.size(), doc1.size())), doc1);
  }
}

namespace resume {

// A 200 answer carrying `validators` (header lines) before its length.
ScriptedResponse Whole(const std::string& body, const std::string& validators) {
  ScriptedResponse r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n" + validators +
          "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return r;
}

// The same, closed by the server after `keep` bytes of the body.
ScriptedResponse CutAfter(const std::string& body, const std::string& validators, std::size_t keep) {
  ScriptedResponse r = Whole(body, validators);
  r.cutAfter = r.raw.size() - body.size() + keep;
  return r;
}

// A 206 answer with the bytes of `body` from `from` on, under `range`
// (default: what those bytes truly are).
ScriptedResponse Rest(const std::string& body, std::size_t from, const std::string& validators,
                      std::string range = "") {
  if (range.empty()) {
    range = "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size());
  }
  ScriptedResponse r;
  r.raw = "HTTP/1.1 206 Partial Content\r\nContent-Type: text/html\r\n" + validators + "Content-Range: " + range +
          "\r\nContent-Length: " + std::to_string(body.size() - from) + "\r\nConnection: close\r\n\r\n" +
          body.substr(from);
  return r;
}

// Content that does not pack, so the transfer file is as long as the file.
std::string Noise(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

}  // namespace resume

// A file cut at 90 % goes on from where it stopped, in the same attempt,
// when the server proves with a validator that it is the same file;
// otherwise, or when the server does not honour the range, it comes again
// from its start; a partial answer that does not continue it is refused,
// and the second attempt fetches the file whole.
TEST_F(EndToEnd, ACutAttemptContinuesOnlyTheSameFile) {
  using namespace resume;
  const std::string content = Noise(200000, 7);
  const std::string changed = Noise(150000, 8);
  const std::string packed = Transfer(content);
  const std::string packedChanged = Transfer(changed);
  const std::size_t cut = packed.size() * 9 / 10;
  const std::string etag = "ETag: \"v1\"\r\n";
  const std::string dated = "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\nDate: Sun, 13 Dec 2026 07:00:00 GMT\r\n";
  const std::string sameSecond = "Last-Modified: Sun, 13 Dec 2026 07:00:00 GMT\r\nDate: Sun, 13 Dec 2026 07:00:00 GMT\r\n";
  struct Case {
    const char* name;
    std::string firstValidators;
    ScriptedResponse second;
    const char* ifRange;       // the If-Range sent; nullptr: no range asked
    const std::string* installed;  // nullptr: the file fails
    std::string logged;
    // The second attempt's answer, after a refused continuation.
    std::optional<ScriptedResponse> third = std::nullopt;
  };
  // Only the missing tenth comes again, in the first attempt.
  const std::string continuedTenth =
      "status=206 bytes=" + std::to_string(packed.size() - cut) + " continued-at=" + std::to_string(cut) + " ";
  const Case cases[] = {
      {"ETag, range honoured", etag, Rest(packed, cut, etag), "\"v1\"", &content, continuedTenth},
      {"date, range honoured", dated, Rest(packed, cut, dated), "Sat, 12 Dec 2026 10:00:00 GMT", &content,
       " continued-at="},
      {"range ignored", etag, Whole(packed, etag), "\"v1\"", &content, "range not honoured, whole file"},
      {"file changed meanwhile", etag, Whole(packedChanged, "ETag: \"v2\"\r\n"), "\"v1\"", &changed,
       "range not honoured, whole file"},
      {"partial answer of another file", etag, Rest(packed, cut, "ETag: \"v2\"\r\n"), "\"v1\"", &content,
       "partial answer refused: ETag changed", Whole(packed, etag)},
      {"partial answer from elsewhere", etag, Rest(packed, cut - 1, etag), "\"v1\"", &content,
       "partial answer refused: range starts at ", Whole(packed, etag)},
      {"no validator", "", Whole(packed, ""), nullptr, &content, "attempt=2 "},
      {"weak ETag", "ETag: W/\"v1\"\r\n", Whole(packed, ""), nullptr, &content, "attempt=2 "},
      {"date within the answer's second", sameSecond, Whole(packed, ""), nullptr, &content, "attempt=2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Installation inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    testing_support::WriteBytes(inst / "r.dll", "old");
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({u"r.dll|2"}), "text/html"));
    server.Expect("/upd/r.dll.html", CutAfter(packed, c.firstValidators, cut));
    server.Expect("/upd/r.dll.html", c.second);
    if (c.third) server.Expect("/upd/r.dll.html", *c.third);

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    const std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), c.third ? 5u : 4u);
    if (c.ifRange) {
      EXPECT_NE(requests[3].find("\r\nRange: bytes=" + std::to_string(cut) + "-\r\nIf-Range: " + c.ifRange + "\r\n"),
                std::string::npos)
          << requests[3];
    } else {
      EXPECT_EQ(requests[3], requests[2]);
    }
    EXPECT_TRUE(inst.LogHas(c.logged)) << inst.Log();
    if (c.installed) {
      EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
      EXPECT_TRUE(inst.Read("r.dll") == *c.installed);
      EXPECT_EQ(inst.Read("FilesDB"), "r.dll|2\r\n");
    } else {
      EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: r.dll"});
      EXPECT_EQ(inst.Read("r.dll"), "old");
      EXPECT_FALSE(inst.Exists("FilesDB"));
    }
    ExpectNoDownloadLeftovers(inst);
  }
}

// A link that drops the connection again and again: each cut after new
// bytes goes on where it stopped within the first attempt, so the file
// arrives whatever the distance between drops; a continuation that brings
// nothing, three that bring little, or a restart that holds less than
// before end the attempt (the log says why), and the second attempt goes
// on from there.
TEST_F(EndToEnd, CutsAfterProgressAreContinuedWithinTheAttempt) {
  using namespace resume;
  const std::string content = Noise(400000, 11);
  const std::string packed = Transfer(content);
  const std::string etag = "ETag: \"c1\"\r\n";
  const std::size_t quarter = packed.size() / 4;
  // The rest from `from`, cut after `keep` bytes of its body.
  const auto restCut = [&](std::size_t from, std::size_t keep) {
    ScriptedResponse r = Rest(packed, from, etag);
    r.cutAfter = r.raw.size() - (packed.size() - from) + keep;
    return r;
  };
  const struct {
    const char* name;
    std::vector<ScriptedResponse> answers;
    std::vector<std::string> logged;
    bool secondAttempt;
  } cases[] = {
      {"cut three times, each after progress",
       {CutAfter(packed, etag, quarter), restCut(quarter, quarter), restCut(2 * quarter, quarter),
        Rest(packed, 3 * quarter, etag)},
       {" continued-at=" + std::to_string(quarter) + " ", " continued-at=" + std::to_string(2 * quarter) + " ",
        " continued-at=" + std::to_string(3 * quarter) + " ", "kept=" + std::to_string(quarter) + ", continued"},
       false},
      {"a continuation that brings nothing",
       {CutAfter(packed, etag, 2 * quarter), restCut(2 * quarter, 0), Rest(packed, 2 * quarter, etag)},
       {" continued-at=", "not continued: no new bytes", "r.dll attempt=2 ",
        " resumed-at=" + std::to_string(2 * quarter) + " "},
       true},
      {"three continuations in a row that bring little",
       {CutAfter(packed, etag, quarter), restCut(quarter, 1000), restCut(quarter + 1000, 1000),
        restCut(quarter + 2000, 1000), Rest(packed, quarter + 3000, etag)},
       {"not continued: 3 answers in a row under 65536 new bytes", "r.dll attempt=2 ",
        " resumed-at=" + std::to_string(quarter + 3000) + " "},
       true},
      {"a restart that holds less than before is no progress",
       {CutAfter(packed, etag, 2 * quarter), CutAfter(packed, etag, quarter), Rest(packed, quarter, etag)},
       {"range not honoured, whole file", "not continued: no new bytes", "r.dll attempt=2 ",
        " resumed-at=" + std::to_string(quarter) + " "},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    Installation inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({u"r.dll|2"}), "text/html"));
    for (const ScriptedResponse& answer : c.answers) server.Expect("/upd/r.dll.html", answer);

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
    EXPECT_TRUE(inst.Read("r.dll") == content);
    EXPECT_EQ(inst.Read("FilesDB"), "r.dll|2\r\n");
    for (const std::string& line : c.logged) EXPECT_TRUE(inst.LogHas(line)) << line << "\n" << inst.Log();
    EXPECT_EQ(inst.LogHas("r.dll attempt=2 "), c.secondAttempt) << inst.Log();
    ExpectNoDownloadLeftovers(inst);
  }
}

// The cut-off attempt asks only for the missing tenth, and in a signed run
// the hash taken over both answers decides.
TEST_F(EndToEnd, AResumedSignedFileIsCheckedAcrossBothAnswers) {
  using namespace resume;
  const std::string adll1 = FromHex(fx::k_adll1);
  std::string changedRest = adll1;
  changedRest.back() ^= 0x01;
  const std::string etag = "ETag: \"s1\"\r\n";
  const std::size_t cut = adll1.size() * 9 / 10;
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "rest of another file" : "rest of the signed file");
    ScriptedServer server;
    SignedInstallation signedInst;
    Installation& inst = signedInst.inst;
    inst.SetBaseUrl(server.BaseUrl() + "/upd");
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
    server.Expect("/upd/SFilesDB.sig.html", ScriptedResponse::Ok(signedInst.doc1, "text/html"));
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(FromHex(fx::k_catalogue1), "text/html"));
    server.Expect("/upd/a.dll.html", CutAfter(adll1, etag, cut));
    server.Expect("/upd/a.dll.html", Rest(changed ? changedRest : adll1, cut, etag));
    // A continued attempt that fails its check is one attempt: the second
    // fetches the file whole, here the wrong one again.
    if (changed) server.Expect("/upd/a.dll.html", Whole(changedRest, etag));

    const ProcessResult result = inst.Run();
    EXPECT_EQ(result.exitCode, 0);
    const std::string rest = "status=206 bytes=" + std::to_string(adll1.size() - cut) +
                             " continued-at=" + std::to_string(cut);
    EXPECT_TRUE(inst.LogHas(rest)) << inst.Log();
    if (!changed) {
      EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
      EXPECT_EQ(inst.Read("a.dll"), "first a.dll\n");
    } else {
      EXPECT_TRUE(inst.LogHas("failed: verification: SHA-256 ")) << inst.Log();
      EXPECT_FALSE(inst.Exists("a.dll"));
      EXPECT_EQ(inst.Read("FilesDB"), signedInst.filesDb);
    }
  }
}

// The installation's fixed files are input too: in a folder where ordinary
// users may create files, any of them may be a FIFO, a link to an endless
// device or to a file outside the folder, or far larger than it may be.
// Each run ends by itself, writes nothing outside the folder, and behaves
// as for an unreadable file of that kind, with the reason in the log.
TEST_F(EndToEnd, PlantedFixedFilesAreRefusedWithoutWaitingOrWritingOutside) {
  enum class Planted { Fifo, DeviceLink, OutsideLink, Oversized };
  const struct {
    Planted planted;
    const char* name;
    const char* reason;
  } kinds[] = {
      {Planted::Fifo, "a FIFO", "not a regular file"},
      // Windows sees the device the link leads to, no file on a disk.
      {Planted::DeviceLink, "a link to /dev/zero", kWindows ? "not a regular file" : "is a link, not followed"},
      {Planted::OutsideLink, "a link to a genuine copy outside the folder", "is a link, not followed"},
      {Planted::Oversized, "a regular file past its bound", "larger than "},
  };
  const std::string doc1 = FromHex(fx::k_doc1);
  const std::string catalogue1 = FromHex(fx::k_catalogue1);
  using Serve = std::function<void(ScriptedServer&)>;
  const Serve unsignedRun = [](ScriptedServer& server) {
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({u"a.dll|1"}), "text/html"));
  };
  const Serve signedRefused = [&](ScriptedServer& server) {
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
    server.Expect("/upd/SFilesDB.sig.html", ScriptedResponse::Ok(doc1, "text/html"));
  };
  const Serve signedRun = [&](ScriptedServer& server) {
    signedRefused(server);
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(catalogue1, "text/html"));
    server.Expect("/upd/a.dll.html", ScriptedResponse::Ok(FromHex(fx::k_adll1), "text/html"));
  };
  const Serve nothing = [](ScriptedServer&) {};
  struct FixedFile {
    const char* name;
    bool signedRun;
    std::string genuine;  // when the installation holds none
    std::uint64_t bound;
    Serve serve;          // what the run asks for with the file refused
    const char* status;   // the first status line
    const char* logged;   // on the line that gives the reason
  };
  const FixedFile files[] = {
      {"AutoUpdate.ini", false, "", 64u << 10, nothing, "连接服务器失败!", "settings no server URL: "},
      // The account is not read: the gate is asked for none.
      {"ACCDB.zsq", false, "A001", 64u << 10, unsignedRun, "检测到 0个新文件！",
       "settings account identifier unreadable, taken as empty: "},
      {"AutoUpdate.proxy", false, "direct\r\n", 4u << 10, nothing, "连接服务器失败!",
       "AutoUpdate.proxy cannot be used, every request will fail: "},
      {"AutoUpdate.key", true, "", 64u << 10, signedRefused, "更新数据校验失败!",
       "AutoUpdate.key unreadable, every release will be refused: "},
      // Taken as empty: a.dll is new, and FilesDB is written anew.
      {"FilesDB", false, "", 128u << 20,
       [&](ScriptedServer& server) {
         unsignedRun(server);
         server.Expect("/upd/a.dll.html", ScriptedResponse::Ok(Transfer("new a.dll"), "text/html"));
       },
       "检测到 1个新文件！", "catalogue local catalogue unreadable, taken as empty: "},
      {"FilesDB.seq", true, std::to_string(SequenceOf(doc1)) + "\n", 21, signedRefused, "更新数据校验失败!",
       "release refused: accepted sequence: "},
      {"FilesDB.cat", true, catalogue1, catalogue1.size(), signedRun, "检测到 1个新文件！",
       "catalogue kept catalogue not used: "},
      {"FilesDB.doc", true, doc1, (16u << 20) + 512, signedRun, "检测到 1个新文件！",
       "release kept document not used: "},
      // The run's own transient file: whatever is there goes, unread.
      {"SFilesDB.rer", false, "outside\r\n", 64u << 20, unsignedRun, "检测到 0个新文件！",
       "catalogue something was in the way at SFilesDB.rer"},
      // No log, and nothing else changes; one past its size is moved aside.
      {"AutoUpdate.log", false, "", 1u << 20, unsignedRun, "检测到 0个新文件！", ""},
  };
  for (const FixedFile& file : files) {
    for (const auto& kind : kinds) {
      SCOPED_TRACE(std::string(file.name) + ", " + kind.name);
      const std::string caseName = std::string(file.name) + " as " + kind.name;
      // What the system under the test cannot show: a link followed before
      // the program sees it where the file is read or written through the
      // name, a link whose removal removes its target where it is removed
      // (our own transient file), a FIFO or a device link where the updater
      // puts a file of its own in its place within the run.
      const std::string name = file.name;
      std::optional<std::string> cannot;
      if (kind.planted == Planted::OutsideLink) {
        cannot = name == "SFilesDB.rer" ? testing_support::DeletingALinkDeletesItsTarget()
                                        : testing_support::LinkToAFileLooksLikeTheFile();
      } else if ((kind.planted == Planted::Fifo || kind.planted == Planted::DeviceLink) &&
                 (name == "FilesDB" || name == "SFilesDB.rer")) {
        cannot = testing_support::FifoOrDeviceCannotBeReplaced();
      }
      if (cannot) {
        std::cout << "case skipped, " << caseName << ": " << *cannot << "\n";
        continue;
      }
      ScriptedServer server;
      std::optional<SignedInstallation> signedInst;
      std::optional<Installation> plainInst;
      Installation& inst = file.signedRun ? signedInst.emplace().inst : plainInst.emplace();
      inst.SetBaseUrl(server.BaseUrl() + "/upd");
      inst.AddTarget();
      if (!file.signedRun) {
        testing_support::WriteBytes(inst / "FilesDB", "a.dll|1\r\n");
        testing_support::WriteBytes(inst / "a.dll", "present");
      }
      const fs::path at = inst / file.name;
      const std::string genuine = fs::exists(at) ? inst.Read(file.name) : file.genuine;
      fs::remove(at);
      testing_support::TempDir elsewhere;
      const fs::path outside = elsewhere / file.name;
      testing_support::WriteBytes(outside, genuine);
      switch (kind.planted) {
        case Planted::Fifo:
          cannot = testing_support::PlantFifo(at);
          break;
        case Planted::DeviceLink:
          cannot = testing_support::PlantEndlessDeviceLink(at);
          break;
        case Planted::OutsideLink:
          cannot = testing_support::PlantSymlink(at, outside);
          break;
        case Planted::Oversized:
          // Sparse: as large as that, without the disk it would take.
          testing_support::WriteBytes(at, "");
          fs::resize_file(at, file.bound + 1);
          break;
      }
      if (cannot) {
        std::cout << "case skipped, " << caseName << ": " << *cannot << "\n";
        continue;
      }
      // Whatever the run left there goes with the case (Wine cannot remove all of it itself).
      const struct Unplant {
        fs::path at;
        ~Unplant() { testing_support::RemovePlanted(at); }
      } unplant{at};
      file.serve(server);

      testing_support::ProcessOptions options = inst.Options();
      options.timeLimit = 60s;  // a bound on a wait without end, not a speed test
      const ProcessResult result = testing_support::RunProcess(inst.exe(), options);
      if (result.timedOut) {
        ADD_FAILURE() << "the run did not end";
        continue;
      }
      EXPECT_EQ(result.exitCode, 0);
      // The planted log is never read here (a FIFO would wait).
      const std::string log = name == "AutoUpdate.log" ? std::string() : inst.Log();
      const auto status = Printed(result.standardError, "status: ");
      EXPECT_EQ(status.empty() ? std::string() : status.front(), file.status) << result.standardError << log;
      EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError << log;
      EXPECT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
      EXPECT_EQ(testing_support::ReadBytes(outside), genuine) << "written outside the folder";

      if (name == "AutoUpdate.log") {
        if (kind.planted == Planted::Oversized) {
          // The start line went to the end of the old log, the rest to a new one.
          EXPECT_GT(fs::file_size(inst / "AutoUpdate.log.1"), file.bound);
          EXPECT_NE(inst.Read("AutoUpdate.log.1").find(" main start "), std::string::npos);
          EXPECT_TRUE(inst.LogHas(" main end files=0 failed=0 ")) << inst.Log();
        } else {
          EXPECT_FALSE(inst.Exists("AutoUpdate.log.1"));
        }
        continue;
      }
      const std::size_t line = log.find(file.logged);
      if (line == std::string::npos) {
        ADD_FAILURE() << "no line with \"" << file.logged << "\"\n" << log;
        continue;
      }
      if (name == "SFilesDB.rer") {
        EXPECT_FALSE(inst.Exists("SFilesDB.rer"));
        continue;
      }
      const std::string reason = name + ": " + kind.reason +
                                 (kind.planted == Planted::Oversized ? std::to_string(file.bound) + " bytes" : "");
      EXPECT_NE(log.substr(line, log.find('\n', line) - line).find(reason), std::string::npos) << reason << "\n" << log;
      if (name == "FilesDB") {
        // Written anew in place of what was there (read only once it is a
        // file of its own: a device link would read without end).
        const bool plain = os::IsPlainFile(inst.dir().ProgramPath() + u"FilesDB");
        EXPECT_TRUE(plain);
        if (plain) {
          EXPECT_EQ(inst.Read("FilesDB"), "a.dll|1\r\n");
        }
      }
    }
  }
}

// The updater replacing its own program.

// The program with another version in its stamp: the bytes after the
// marker, NUL padded, are what the run log's start line reports.
std::string WithVersion(std::string program, const std::string& version) {
  const std::string marker = "rer-updater-version:";
  const std::size_t at = program.find(marker);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(program.find(marker, at + 1), std::string::npos) << "the marker twice";
  if (at == std::string::npos) return program;
  constexpr std::size_t kStampBytes = 64;
  std::string stamp = version;
  stamp.resize(kStampBytes - marker.size(), '\0');
  program.replace(at + marker.size(), stamp.size(), stamp);
  return program;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Runs the installation once more, as soon as the swap run (which holds
// the instance lock until its end) lets it: its start line names the
// version now in place. False when it was still refused after 30 s.
bool RunAgainOnceFree(const Installation& inst) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    const std::size_t refusedBefore = Occurrences(inst.Log(), "another updater is running");
    const ProcessResult next = inst.Run({"next"});
    EXPECT_EQ(next.exitCode, 0) << next.standardError;
    if (Occurrences(inst.Log(), "another updater is running") == refusedBefore) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// After the run: the new build under the program's name, its line once in
// FilesDB, no staged copy left, and the next run is the new version.
void ExpectSwapped(const Installation& inst, const std::string& programLine, const std::string& newBuild) {
  ASSERT_TRUE(inst.WaitForLogLine("self-update", "recorded in FilesDB")) << inst.Log();
  EXPECT_TRUE(testing_support::ReadBytes(inst.exe()) == newBuild) << "the program file is not the new build";
  EXPECT_EQ(Occurrences(inst.Read("FilesDB"), programLine + "\r\n"), 1u) << inst.Read("FilesDB");
  EXPECT_EQ(Occurrences(inst.Read("FilesDB"), inst.exe().filename().string() + "|"), 1u) << inst.Read("FilesDB");
  ExpectNoDownloadLeftovers(inst);
  ASSERT_TRUE(RunAgainOnceFree(inst)) << inst.Log();
  const std::string name = inst.exe().filename().string();
  EXPECT_TRUE(inst.LogHas(" main start " + name + " 9.8.7.6 args=\"next\"")) << inst.Log();
  EXPECT_EQ(Occurrences(inst.Log(), " replaced by version 9.8.7.6"), 1u) << "swapped once only\n" << inst.Log();
}

// A catalogue naming the running program (a newer build) and another file:
// the other is installed as always, the program is staged and swapped by
// the new build once the run has ended, and recorded only then, in place of
// its older line.
TEST_F(EndToEnd, ARunReplacesItsOwnProgramAfterItEnds) {
  Installation inst;
  inst.SetBaseUrl(Base());
  inst.AddTarget();
  const std::string name = inst.exe().filename().string();
  const std::string oldBuild = testing_support::ReadBytes(inst.exe());
  const std::string newBuild = WithVersion(oldBuild, "9.8.7.6");
  const std::string programLine = name + "|20270101";
  testing_support::WriteBytes(inst / "FilesDB", name + "|20260101\r\nkept.dll|1\r\n");
  testing_support::WriteBytes(inst / "kept.dll", "kept");
  server_.Allow("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));
  server_.Allow("/upd/SFilesDB.rer.html",
                ScriptedResponse::Ok(Catalogue({os::Utf8ToUtf16(programLine), u"kept.dll|1", u"other.dll|5"}),
                                     "text/html"));
  ServeFile(name, newBuild);
  ServeFile("other.dll", "other");

  const ProcessResult result = inst.Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
  EXPECT_EQ(inst.Read("other.dll"), "other");
  EXPECT_TRUE(inst.LogHas(" started the new " + name)) << inst.Log();
  ExpectSwapped(inst, programLine, newBuild);
  EXPECT_NE(inst.Read("FilesDB").find("kept.dll|1\r\n"), std::string::npos);
  EXPECT_NE(inst.Read("FilesDB").find("other.dll|5\r\n"), std::string::npos);
  EXPECT_EQ(inst.Read("kept.dll"), "kept");
  ASSERT_TRUE(inst.WaitForFile("ZORIdedir.exe.started"));
}

#ifdef UPDATER_PUBLISH_PATH
// A release published by the real tool, served as a web server serves its
// folder: each file under "/upd/" and its name.
struct PublishedRelease {
  testing_support::TempDir work;
  fs::path key = work / "release.pem";
  fs::path docroot = work / "docroot";

  explicit PublishedRelease(const Installation& inst) {
    Publish({"--new-key", key.string(), Utf8(inst / "AutoUpdate.key")});
    fs::create_directories(docroot);
  }
  void Publish(const std::vector<std::string>& arguments) const {
    testing_support::ProcessOptions options;
    options.arguments = arguments;
    const ProcessResult result = testing_support::RunProcess(UPDATER_PUBLISH_PATH, options);
    EXPECT_EQ(result.exitCode, 0) << result.standardError << result.standardOutput;
  }
  // Publishes the files (relative name, content) into the served folder.
  void Release(const std::map<std::string, std::string>& files, bool whole) const {
    const fs::path release = work / "release";
    for (const auto& [relative, content] : files) {
      fs::create_directories((release / relative).parent_path());
      testing_support::WriteBytes(release / relative, content);
    }
    std::vector<std::string> arguments = {"--layout", "linux", "--key", key.string()};
    if (whole) arguments.push_back("--whole");
    arguments.push_back(release.string());
    arguments.push_back(docroot.string());
    Publish(arguments);
  }
  void Serve(ScriptedServer& server, const std::map<std::string, std::string>& replaced = {}) const {
    for (const auto& entry : fs::directory_iterator(docroot)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file() || name.starts_with(".")) continue;
      // Requested as the updater encodes it ("\" as %5C).
      std::string target;
      for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '.' || c == '-' || c == '_') {
          target += c;
        } else {
          constexpr char kHex[] = "0123456789ABCDEF";
          target += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
      }
      const auto other = replaced.find(name);
      server.Allow("/upd/" + target, ScriptedResponse::Ok(other != replaced.end()
                                                             ? other->second
                                                             : testing_support::ReadBytes(entry.path()),
                                                         "text/html"));
    }
  }
};

#endif

// A release installed whole that holds the running program: the step
// installs the rest, the program is swapped after the run.
TEST_F(EndToEnd, AWholeReleaseHoldingTheProgramInstallsTheRestThenSwapsIt) {
#ifndef UPDATER_PUBLISH_PATH
  GTEST_SKIP() << "no publishing tool in this build: releases holding the built program are signed on Linux";
#else
  Installation inst;
  inst.SetBaseUrl(Base());
  const std::string name = inst.exe().filename().string();
  const std::string newBuild = WithVersion(testing_support::ReadBytes(inst.exe()), "9.8.7.6");
  PublishedRelease release(inst);
  release.Release({{name, newBuild}, {"a.dll", "new a"}, {"sub/b.dll", "new b"}}, true);
  release.Serve(server_);
  server_.Allow("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));

  const ProcessResult result = inst.Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_TRUE(Printed(result.standardError, "message: ").empty()) << result.standardError;
  EXPECT_EQ(inst.Read("a.dll"), "new a");
  EXPECT_EQ(inst.Read("sub/b.dll"), "new b");
  const std::string log = inst.Log();
  const std::size_t step = log.find(" whole installed whole: files=");
  const std::size_t swapStarted = log.find(" started the new " + name);
  ASSERT_NE(step, std::string::npos) << log;
  ASSERT_NE(swapStarted, std::string::npos) << log;
  EXPECT_LT(step, swapStarted);
  // The publisher's line for the program, as the step left the others.
  const std::string filesDb = inst.Read("FilesDB");
  ASSERT_NE(filesDb.find("a.dll|"), std::string::npos) << filesDb;
  const std::string stamp = filesDb.substr(filesDb.find("a.dll|") + 5);
  ExpectSwapped(inst, name + stamp.substr(0, stamp.find("\r\n")), newBuild);
  EXPECT_FALSE(inst.Exists("SFilesDB.stage"));
#endif
}

// A whole release holding the other updater program (not the one this
// installation runs, so nothing would swap it, and the step never moves an
// updater program): refused whole, nothing fetched, the file named.
TEST_F(EndToEnd, AWholeReleaseHoldingTheOtherProgramIsRefused) {
#ifndef UPDATER_PUBLISH_PATH
  GTEST_SKIP() << "no publishing tool in this build: releases are signed on Linux";
#else
  Installation inst;
  inst.SetBaseUrl(Base());
  const std::string name = inst.exe().filename().string();
  const std::string other = name.starts_with("client-") ? "pos-updater" : "client-updater";
  PublishedRelease release(inst);
  release.Release({{other, "another program"}, {"a.dll", "new a"}}, true);
  release.Serve(server_);
  server_.Allow("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));

  const ProcessResult result = inst.Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(Printed(result.standardError, "message: "), std::vector<std::string>{"部分文件更新失败: " + other});
  EXPECT_FALSE(inst.Exists("a.dll"));
  EXPECT_FALSE(inst.Exists(other));
  EXPECT_FALSE(inst.LogHas("self-update")) << inst.Log();
  EXPECT_FALSE(inst.LogHas(" file a.dll ")) << inst.Log();
#endif
}

// A signed release whose program file is not the one signed: the program
// stays, nothing of it is staged or recorded, no swap starts; the other
// file of the release is installed.
TEST_F(EndToEnd, AProgramFailingItsCheckIsNeitherInstalledNorSwapped) {
#ifndef UPDATER_PUBLISH_PATH
  GTEST_SKIP() << "no publishing tool in this build: releases holding the built program are signed on Linux";
#else
  Installation inst;
  inst.SetBaseUrl(Base());
  const std::string name = inst.exe().filename().string();
  const std::string oldBuild = testing_support::ReadBytes(inst.exe());
  PublishedRelease release(inst);
  release.Release({{name, WithVersion(oldBuild, "9.8.7.6")}, {"a.dll", "new a"}}, false);
  // Served: another build under the signed name.
  release.Serve(server_, {{name + ".html", Transfer(WithVersion(oldBuild, "6.6.6.6"))}});
  server_.Allow("/upd/?ACCDB=", ScriptedResponse::Ok("{}", "application/json"));

  const ProcessResult result = inst.Run();
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(inst.Read("a.dll"), "new a");
  EXPECT_TRUE(inst.WaitForLogLine(" file " + name + " attempt=2 ", " failed: verification: ")) << inst.Log();
  EXPECT_FALSE(inst.LogHas("self-update")) << inst.Log();
  EXPECT_TRUE(testing_support::ReadBytes(inst.exe()) == oldBuild) << "the program file changed";
  EXPECT_EQ(inst.Read("FilesDB").find(name + "|"), std::string::npos) << inst.Read("FilesDB");
  ExpectNoDownloadLeftovers(inst);
  ASSERT_TRUE(RunAgainOnceFree(inst)) << inst.Log();
  EXPECT_TRUE(inst.LogHas(" main start " + name + " ")) << inst.Log();
  EXPECT_FALSE(inst.LogHas(" 9.8.7.6 ")) << inst.Log();
#endif
}

}  // namespace
