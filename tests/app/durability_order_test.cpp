// What survives a power cut: the real updater's file-system calls, recorded
// with strace during an update, checked against the rule that a record in
// FilesDB never reaches the disk before the file it records. First the
// checker itself, on small recordings that break the rule in one place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "platform/os/codepage.h"
#include "platform/os/unicode.h"
#include "tests/support/durability_checker.h"
#include "tests/support/process_runner.h"
#include "tests/support/scripted_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::CheckDurabilityOrder;
using testing_support::DurabilityReport;
using testing_support::DurabilityRules;
using testing_support::ScriptedResponse;
using testing_support::ScriptedServer;

std::string Violations(const DurabilityReport& report) {
  std::ostringstream text;
  text << report.violations.size() << " violation(s):\n";
  for (std::size_t i = 0; i < report.violations.size() && i < 12; ++i) text << report.violations[i] << "\n";
  return text.str();
}

bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
  for (const auto& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The checker on hand-made recordings.

// Two workers (threads 101 and 102 of process 100) install mod\deep\a.dll in
// two new folders and replace b.dll; FilesDB is rewritten for the first and
// appended to for the second. Every sync is where it must be.
struct Step {
  std::string label;
  std::string line;
};
const std::vector<Step> kGoodRun = {
    {"thread 101", R"(100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM, child_tid=0x7f1, exit_signal=0} => {parent_tid=[101]}, 88) = 101)"},
    {"thread 102", R"(100 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_SIGHAND|CLONE_THREAD|CLONE_SYSVSEM, child_tid=0x7f2, exit_signal=0} => {parent_tid=[102]}, 88) = 102)"},
    {"open i", R"(101 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5)"},
    {"mkdir mod", R"(101 mkdir("/i/mod", 0777) = 0)"},
    {"sync i", R"(101 fsync(5) = 0)"},
    {"close i", R"(101 close(5) = 0)"},
    {"mkdir deep", R"(101 mkdir("/i/mod/deep", 0777) = 0)"},
    {"open mod", R"(101 openat(AT_FDCWD, "/i/mod", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5)"},
    {"sync mod", R"(101 fsync(5) = 0)"},
    {"close mod", R"(101 close(5) = 0)"},
    {"create tmp", R"(101 openat(AT_FDCWD, "/i//mod/deep/a.dll.~upd7-1", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 6)"},
    {"write tmp", R"(101 write(6, "new a", 5) = 5)"},
    {"sync tmp", R"(101 fdatasync(6) = 0)"},
    {"close tmp", R"(101 close(6) = 0)"},
    {"open deep", R"(101 openat(AT_FDCWD, "/i//mod/deep", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"rename", R"(101 rename("/i//mod/deep/a.dll.~upd7-1", "/i//mod/deep/a.dll") = 0)"},
    {"sync deep", R"(101 fsync(6) = 0)"},
    {"close deep", R"(101 close(6) = 0)"},
    {"create db tmp", R"(101 openat(AT_FDCWD, "/i//FilesDB.~upd7-2", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 6)"},
    {"write db tmp", R"(101 write(6, "old.dll|1\r\nmod\\deep\\a.dll|2\r\n", 29) = 29)"},
    {"sync db tmp", R"(101 fdatasync(6) = 0)"},
    {"close db tmp", R"(101 close(6) = 0)"},
    {"rename db", R"(101 rename("/i//FilesDB.~upd7-2", "/i//FilesDB") = 0)"},
    {"open i 2", R"(101 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync i 2", R"(101 fsync(6) = 0)"},
    {"close i 2", R"(101 close(6) = 0)"},
    {"create tmp b", R"(102 openat(AT_FDCWD, "/i//b.dll.~upd7-3", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 7)"},
    {"write tmp b", R"(102 write(7, "new b", 5) = 5)"},
    {"sync tmp b", R"(102 fdatasync(7) = 0)"},
    {"close tmp b", R"(102 close(7) = 0)"},
    {"open db", R"(102 openat(AT_FDCWD, "/i//FilesDB", O_WRONLY|O_APPEND|O_CLOEXEC) = 8)"},
    {"open i 3", R"(102 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 7)"},
    {"rename b", R"(102 rename("/i//b.dll.~upd7-3", "/i//b.dll") = 0)"},
    {"sync i 3", R"(102 fsync(7) = 0)"},
    {"append", R"(102 write(8, "b.dll|5\r\n", 9) = 9)"},
    {"sync db", R"(102 fdatasync(8) = 0)"},
    {"close i 3", R"(102 close(7) = 0)"},
};

struct Edit {
  enum Kind { kRemove, kSwap, kReplace } kind;
  std::string a;
  std::string b;
  std::vector<std::string> lines;
};
Edit Remove(std::string a) { return {Edit::kRemove, std::move(a), "", {}}; }
Edit Swap(std::string a, std::string b) { return {Edit::kSwap, std::move(a), std::move(b), {}}; }
Edit Replace(std::string a, std::vector<std::string> lines) { return {Edit::kReplace, std::move(a), "", std::move(lines)}; }

std::string Recording(const std::vector<Edit>& edits) {
  std::vector<Step> steps = kGoodRun;
  auto at = [&](const std::string& label) {
    auto found = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.label == label; });
    EXPECT_NE(found, steps.end()) << label;
    return found;
  };
  for (const Edit& edit : edits) {
    if (edit.kind == Edit::kRemove) {
      steps.erase(at(edit.a));
    } else if (edit.kind == Edit::kSwap) {
      std::swap(at(edit.a)->line, at(edit.b)->line);
    } else {
      auto place = steps.erase(at(edit.a));
      for (auto line = edit.lines.rbegin(); line != edit.lines.rend(); ++line) {
        place = steps.insert(place, {edit.a, *line});
      }
    }
  }
  std::string text;
  for (const Step& step : steps) text += step.line + "\n";
  return text;
}

DurabilityRules HandMadeRules() {
  DurabilityRules rules;
  rules.installFolder = "/i";
  rules.workingDirectory = "/i";
  rules.linesBefore = {"old.dll|1", "b.dll|4"};
  return rules;
}

TEST(DurabilityChecker, FindsEveryMissingOrMisplacedSync) {
  const char* passes = nullptr;
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    const char* fails;  // a part of the violation expected, or nullptr: passes
  };
  const std::string deepSync = R"(101 fsync(6) = 0)";
  const Case cases[] = {
      {"every sync in place", {}, passes},
      // One sync removed.
      {"installation folder not synced after mkdir mod", {Remove("sync i")}, "the new folder /i/mod on its path"},
      {"mod not synced after mkdir deep", {Remove("sync mod")}, "the new folder /i/mod/deep on its path"},
      {"installed file's temporary not synced", {Remove("sync tmp")}, "the installed file's temporary /i/mod/deep/a.dll.~upd7-1"},
      {"folder not synced after the rename", {Remove("sync deep")}, "the name of its file"},
      {"FilesDB's temporary not synced", {Remove("sync db tmp")}, "the rewritten catalogue's temporary"},
      {"installation folder not synced after replacing b.dll", {Remove("sync i 3")}, "the record \"b.dll|5\""},
      // Two steps swapped.
      {"folder synced before mkdir", {Swap("mkdir mod", "sync i")}, "the new folder /i/mod on its path"},
      {"temporary written after its sync", {Swap("write tmp", "sync tmp")}, "the installed file's temporary"},
      {"folder synced before the rename", {Swap("rename", "sync deep")}, "the name of its file"},
      {"record appended before the folder sync", {Swap("sync i 3", "append")}, "the record \"b.dll|5\""},
      {"record appended before the rename", {Swap("rename b", "append")}, "which this run did not write"},
      // Descriptors, folders and processes followed.
      {"sync through a dup", {Replace("sync deep", {"101 dup(6) = 9", "101 fsync(9) = 0"})}, passes},
      {"sync through dup3 in the other thread", {Replace("sync deep", {"101 dup3(6, 12, O_CLOEXEC) = 12", "102 fsync(12) = 0"})}, passes},
      {"descriptor number reused for another folder",
       {Replace("sync deep", {"101 close(6) = 0", R"(101 openat(AT_FDCWD, "/i/mod", O_RDONLY|O_DIRECTORY) = 6)", deepSync})},
       "the name of its file"},
      {"openat relative to a folder descriptor",
       {Replace("open deep", {R"(101 openat(AT_FDCWD, "/i/mod", O_RDONLY|O_DIRECTORY) = 9)",
                              R"(101 openat(9, "deep", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"})},
       passes},
      {"openat relative to the working folder", {Replace("open deep", {R"(101 openat(AT_FDCWD, "mod/deep", O_RDONLY|O_DIRECTORY) = 6)"})}, passes},
      {"a relative path that names another folder",
       {Replace("open deep", {R"(101 openat(AT_FDCWD, "deep", O_RDONLY|O_DIRECTORY) = 6)"})},
       "the name of its file"},
      {"renameat2 relative to folder descriptors",
       {Replace("rename", {R"(101 renameat2(6, "a.dll.~upd7-1", 6, "a.dll", RENAME_NOREPLACE) = 0)"})},
       passes},
      {"syncfs covers every folder", {Replace("sync i", {"101 syncfs(5) = 0"})}, passes},
      {"a failed mkdir creates nothing",
       {Replace("mkdir mod", {R"(101 mkdir("/i/mod", 0777) = -1 EEXIST (File exists))"}), Remove("sync i")},
       passes},
      {"a folder sync that starts before the rename ends",
       {Replace("rename", {R"(101 rename("/i//mod/deep/a.dll.~upd7-1", "/i//mod/deep/a.dll" <unfinished ...>)",
                           "102 fsync(6 <unfinished ...>", "101 <... rename resumed>) = 0",
                           "102 <... fsync resumed>) = 0"}),
        Remove("sync deep")},
       "the name of its file"},
      {"a forked child's descriptors are its own",
       {Replace("sync deep", {"101 vfork() = 200", "200 close(6) = 0",
                              R"(200 openat(AT_FDCWD, "/tmp", O_RDONLY|O_DIRECTORY) = 6)", deepSync})},
       passes},
      {"a thread's descriptors are shared",
       {Replace("sync deep",
                {R"(101 clone(child_stack=0x7f3, flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_THREAD, parent_tid=[201]) = 201)",
                 "201 close(6) = 0", R"(201 openat(AT_FDCWD, "/tmp", O_RDONLY|O_DIRECTORY) = 6)", deepSync})},
       "the name of its file"},
      {"a file created again in place after its rename",
       {Replace("sync i 3", {"102 fsync(7) = 0", R"(102 unlink("/i//b.dll") = 0)",
                             R"(102 openat(AT_FDCWD, "/i//b.dll", O_WRONLY|O_CREAT|O_TRUNC|O_CLOEXEC, 0666) = 9)",
                             R"(102 write(9, "x", 1) = 1)", "102 fdatasync(9) = 0"})},
       "the creation of /i/b.dll"},
      {"a record of a file the run never wrote", {Replace("append", {R"(102 write(8, "c.dll|1\r\n", 9) = 9)"})},
       "which this run did not write"},
      {"the run log's durability is not checked",
       {Replace("close i 2", {"101 close(6) = 0",
                              R"(101 openat(AT_FDCWD, "/i/AutoUpdate.log.~upd7-9", O_RDWR|O_CREAT|O_EXCL, 0666) = 6)",
                              R"(101 write(6, "log", 3) = 3)", "101 close(6) = 0",
                              R"(101 rename("/i/AutoUpdate.log.~upd7-9", "/i/AutoUpdate.log") = 0)"})},
       passes},
      {"any other unsynced file renamed in place is",
       {Replace("close i 2", {"101 close(6) = 0",
                              R"(101 openat(AT_FDCWD, "/i/other.txt.~upd7-9", O_RDWR|O_CREAT|O_EXCL, 0666) = 6)",
                              R"(101 write(6, "log", 3) = 3)", "101 close(6) = 0",
                              R"(101 rename("/i/other.txt.~upd7-9", "/i/other.txt") = 0)"})},
       "temporary /i/other.txt.~upd7-9 taking the name /i/other.txt"},
      {"a close that returns after another thread has the number again",
       {Replace("close tmp", {"101 close(6 <unfinished ...>"}),
        Replace("open deep", {R"(102 openat(AT_FDCWD, "/i//mod/deep", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)",
                              "101 <... close resumed>) = 0"})},
       passes},
      {"a record cut off by the recording", {Replace("append", {R"(102 write(8, "b.dll|5"..., 9) = 9)"})}, "cut off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recording = Recording(c.edits);
    const DurabilityReport report = CheckDurabilityOrder(recording, HandMadeRules());
    if (c.fails == nullptr) {
      EXPECT_TRUE(report.violations.empty()) << Violations(report) << recording;
      EXPECT_EQ(report.checkedRecords, (std::set<std::string>{"mod\\deep\\a.dll|2", "b.dll|5"}));
    } else {
      EXPECT_TRUE(AnyContains(report.violations, c.fails)) << "expected: " << c.fails << "\n"
                                                           << Violations(report) << recording;
    }
  }
}

TEST(DurabilityChecker, NamesTheOffendingCallsByTheirLines) {
  const DurabilityReport report = CheckDurabilityOrder(Recording({Remove("sync i")}), HandMadeRules());
  ASSERT_EQ(report.violations.size(), 1u) << Violations(report);
  // The record (the FilesDB rename, line 22) and the mkdir of line 4, which
  // only the sync of the installation folder after that rename covers.
  EXPECT_EQ(report.violations[0],
            "line 22 `rename(\"/i//FilesDB.~upd7-2\", \"/i//FilesDB\") = 0`: the record \"mod\\deep\\a.dll|2\" may "
            "reach the disk before the new folder /i/mod on its path is durable: the creation of the folder "
            "/i/mod (durable once /i is synced) at line 4 `mkdir(\"/i/mod\", 0777) = 0` is synced only by line 24 `fsync(6) = 0`");
}

// ---------------------------------------------------------------------------
// The real program under strace.

std::string Catalogue(const std::vector<std::u16string>& lines) {
  std::u16string text;
  for (const auto& line : lines) text += line + u"\r\n";
  return testing_support::ZlibCompress(os::ToCodePage936(text), 9);
}

std::string Transfer(const std::string& content) { return testing_support::ZlibCompress(content, 6); }

fs::path FindStrace() {
  const char* path = std::getenv("PATH");
  std::string folders = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / "strace";
    if (!candidate.parent_path().empty() && fs::exists(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

struct Served {
  std::string encodedName;
  ScriptedResponse response;
  int times;  // 0: any number
};

struct Scenario {
  const char* name;
  std::map<std::string, std::string> installed;  // relative path (UTF-8, "/") -> content
  std::vector<std::u16string> filesDbBefore;
  std::vector<std::u16string> catalogue;
  std::vector<Served> served;
  std::vector<std::u16string> recorded;     // lines this run must record
  std::vector<std::u16string> notRecorded;  // lines of files that fail
  bool createsFolders;
};

Served File(std::string encodedName, const std::string& content) {
  return {std::move(encodedName), ScriptedResponse::Ok(Transfer(content)), 1};
}

TEST(DurabilityOrder, RealRunsRecordNoFileBeforeItIsDurable) {
  const fs::path strace = FindStrace();
  ASSERT_FALSE(strace.empty()) << "strace is missing (scripts/setup.sh installs it)";

  const Scenario scenarios[] = {
      {"new files in new nested folders",
       {{"keep.dll", "kept"}},
       {u"keep.dll|1"},
       {u"keep.dll|1", u"mod01\\a.dll|2", u"mod01\\b.dll|2", u"mod01\\deep\\c.dll|2", u"mod02\\x\\y\\d.dll|2",
        u"mod02\\x\\e.dll|2", u"top.dll|2", u"插件\\报表.dll|2"},
       {File("mod01%5Ca.dll", "a"), File("mod01%5Cb.dll", "b"), File("mod01%5Cdeep%5Cc.dll", "c"),
        File("mod02%5Cx%5Cy%5Cd.dll", "d"), File("mod02%5Cx%5Ce.dll", "e"), File("top.dll", "top"),
        File("%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll", "report")},
       {u"mod01\\a.dll|2", u"mod01\\b.dll|2", u"mod01\\deep\\c.dll|2", u"mod02\\x\\y\\d.dll|2", u"mod02\\x\\e.dll|2",
        u"top.dll|2", u"插件\\报表.dll|2"},
       {},
       true},
      {"files replacing installed ones",
       {{"a.dll", "old a"}, {"sub/b.dll", "old b"}, {"c.dll", "current c"}},
       {u"a.dll|1", u"sub\\b.dll|1", u"c.dll|1"},
       {u"a.dll|2", u"sub\\b.dll|2", u"c.dll|1", u"sub\\new.dll|2"},
       {File("a.dll", "new a"), File("sub%5Cb.dll", "new b"), File("sub%5Cnew.dll", "new")},
       {u"a.dll|2", u"sub\\b.dll|2", u"sub\\new.dll|2"},
       {},
       false},
      {"a run with failing files",
       {{"bad/b.dll", "old bad"}},
       {u"bad\\b.dll|1"},
       // Taken from the end: ok, then bad (cannot be unpacked: the run stops
       // taking files) and gone (missing on the server); maybe is taken only
       // when a worker comes back before bad has failed.
       {u"maybe\\m.dll|1", u"gone\\x.dll|2", u"bad\\b.dll|2", u"new\\ok.dll|2"},
       {File("new%5Cok.dll", "ok"),
        {"bad%5Cb.dll", ScriptedResponse::Ok("not a zlib stream"), 2},
        {"gone%5Cx.dll", ScriptedResponse::Status(404, "Not Found"), 2},
        {"maybe%5Cm.dll", ScriptedResponse::Ok(Transfer("m")), 0}},
       {u"new\\ok.dll|2"},
       {u"gone\\x.dll|2", u"bad\\b.dll|2"},
       true},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    ScriptedServer server;
    testing_support::TempDir dir;
    testing_support::TempDir records;
    const fs::path install = fs::canonical(dir.path());
    const fs::path exe = install / "client-updater";
    fs::copy_file(testing_support::BuildProgram("client-updater"), exe);
    testing_support::WriteBytes(install / "AutoUpdate.ini", server.BaseUrl() + "/upd\r\n");
    for (const auto& [relative, content] : s.installed) {
      fs::create_directories((install / relative).parent_path());
      testing_support::WriteBytes(install / relative, content);
    }
    std::u16string before;
    for (const auto& line : s.filesDbBefore) before += line + u"\r\n";
    testing_support::WriteBytes(install / "FilesDB", os::ToCodePage936(before));

    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue(s.catalogue)));
    for (const Served& served : s.served) {
      if (served.times == 0) {
        server.Allow("/upd/" + served.encodedName + ".html", served.response);
      } else {
        server.Expect("/upd/" + served.encodedName + ".html", served.response, served.times);
      }
    }

    const fs::path trace = records.path() / "trace.txt";
    testing_support::ProcessOptions options;
    options.arguments = {"-f", "-qq", "-x", "-s", "65536", "-o", trace.string(),
                         std::string("-e") + "trace=" + testing_support::kDurabilityTraceCalls, exe.string()};
    options.environment["UPDATER_UI"] = "console";
    // LeakSanitizer cannot work under ptrace; the end-to-end tests look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
    options.workingDirectory = install;
    options.timeLimit = 120s;
    const testing_support::ProcessResult result = testing_support::RunProcess(strace, options);
    ASSERT_EQ(result.exitCode, 0) << result.standardError;

    DurabilityRules rules;
    rules.installFolder = install.string();
    rules.workingDirectory = install.string();
    for (const auto& line : s.filesDbBefore) rules.linesBefore.insert(os::ToCodePage936(line));
    const DurabilityReport report = CheckDurabilityOrder(testing_support::ReadBytes(trace), rules);

    EXPECT_TRUE(report.violations.empty()) << Violations(report);
    if (const char* artifacts = std::getenv("UPDATER_TEST_ARTIFACTS"); artifacts && !report.violations.empty()) {
      // The whole recording, for the calls around the ones named.
      fs::create_directories(artifacts);
      std::string name = std::string("durability-") + s.name + ".strace.txt";
      std::replace(name.begin(), name.end(), ' ', '-');
      fs::copy_file(trace, fs::path(artifacts) / name, fs::copy_options::overwrite_existing);
    }
    // The check saw the run: every installed file's record, its rename and
    // the syncs; the failed files were never recorded.
    const std::string filesDb = testing_support::ReadBytes(install / "FilesDB");
    for (const auto& line : s.recorded) {
      const std::string stored = os::ToCodePage936(line);
      EXPECT_EQ(report.checkedRecords.count(stored), 1u) << os::Utf16ToUtf8(line);
      EXPECT_NE(filesDb.find(stored + "\r\n"), std::string::npos) << os::Utf16ToUtf8(line);
    }
    for (const auto& line : s.notRecorded) {
      const std::string stored = os::ToCodePage936(line);
      EXPECT_EQ(report.checkedRecords.count(stored), 0u) << os::Utf16ToUtf8(line);
      EXPECT_EQ(filesDb.find(stored), std::string::npos) << os::Utf16ToUtf8(line);
    }
    EXPECT_GE(report.renamesChecked, s.recorded.size() + 1);
    EXPECT_GT(report.syncs, s.recorded.size());
    if (s.createsFolders) {
      EXPECT_GT(report.newFolderObligations, 0u);
    }
  }
}

}  // namespace
