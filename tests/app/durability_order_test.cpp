// What survives a power cut: the real updater's file-system calls, recorded
// with strace during an update, checked against the rule that a record in
// FilesDB never reaches the disk before the file it records, and for a whole
// release against the install step's order (staged files, then the journal,
// then the moves, then "committed", then FilesDB). First the checker itself,
// on small recordings that break a rule in one place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

// Formats the count and at most the first 12 violations, so a failure message stays readable when
// one missing sync breaks many records.
std::string Violations(const DurabilityReport& report) {
  std::ostringstream text;
  text << report.violations.size() << " violation(s):\n";
  for (std::size_t i = 0; i < report.violations.size() && i < 12; ++i) text << report.violations[i] << "\n";
  return text.str();
}

// Plain substring search: a case names only a telling part of the expected violation, not the
// whole text with the recording's line numbers.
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
  // Name that Remove, Swap and Replace use to find this step; it is never written into the
  // recording.
  std::string label;
  // One line as strace -f prints it: the thread or process id, then the call and its result.
  std::string line;
};
// Threads 101 and 102 are cloned with CLONE_FILES, so they share descriptor numbers. Paths carry
// doubled slashes, such as /i//mod/deep, which must count as /i/mod/deep. Thread 102 opens FilesDB
// for appending before it renames b.dll, but writes the record only after that rename and the /i
// sync, so the write's place is what counts. The 29 bytes of FilesDB's temporary are 11 for
// old.dll|1 with its CRLF plus 18 for mod\deep\a.dll|2 with its CRLF.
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

// One change to a base run: a names the step to change, b names the other step of a swap, and
// lines are the recording lines that take step a's place.
struct Edit {
  enum Kind { kRemove, kSwap, kReplace } kind;
  std::string a;
  std::string b;
  std::vector<std::string> lines;
};
// Drops the step labelled a, so the call it stood for never happened.
Edit Remove(std::string a) { return {Edit::kRemove, std::move(a), "", {}}; }
// Exchanges only the two steps' lines; the labels stay in place, so a later edit naming either
// label reaches the line that now sits there.
Edit Swap(std::string a, std::string b) { return {Edit::kSwap, std::move(a), std::move(b), {}}; }
// Puts the given lines, in order, where the step labelled a was; each new step carries label a,
// and at finds the first of them.
Edit Replace(std::string a, std::vector<std::string> lines) { return {Edit::kReplace, std::move(a), "", std::move(lines)}; }

// Applies the edits in turn to a copy of base, then joins the lines with newlines; at reports any
// label it cannot find as a test failure.
std::string Recording(const std::vector<Edit>& edits, const std::vector<Step>& base = kGoodRun) {
  std::vector<Step> steps = base;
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
      // The lines are inserted backwards in front of the erased step's successor. For
      // Replace("sync deep", {x, y}), erase returns close deep, y goes before it and then x before
      // y, giving x, y, close deep.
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

// The hand-made runs start in /i with FilesDB holding old.dll|1 and b.dll|4. Paths relative to
// AT_FDCWD resolve against workingDirectory, which the relative-path cases rely on. Lines already
// in linesBefore are not new records: old.dll|1 is written again, yet the expected checkedRecords
// hold only the two new lines.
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
  // The sync of descriptor 6 as kGoodRun has it. Cases reuse it after number 6 is closed and
  // reopened on another folder, or in a child, to show whether the checker follows the number or
  // what it names.
  const std::string deepSync = R"(101 fsync(6) = 0)";
  // Cases worth a close look: an mkdir failing with EEXIST creates nothing, so dropping the /i
  // sync is then allowed. A folder sync that starts before the rename has returned does not cover
  // it. A vfork child has its own descriptor table, while a clone with CLONE_FILES shares it. An
  // unsynced temporary renamed onto AutoUpdate.log passes where the same onto other.txt fails. A
  // record strace printed with "..." is reported as cut off.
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
  // Each case edits kGoodRun afresh; SCOPED_TRACE names the case and every failure message carries
  // the whole edited recording.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recording = Recording(c.edits);
    const DurabilityReport report = CheckDurabilityOrder(recording, HandMadeRules());
    // A passing case must also have checked both new records, so a pass cannot come from records
    // the checker never reached.
    if (c.fails == nullptr) {
      EXPECT_TRUE(report.violations.empty()) << Violations(report) << recording;
      EXPECT_EQ(report.checkedRecords, (std::set<std::string>{"mod\\deep\\a.dll|2", "b.dll|5"}));
    } else {
      // Only one violation needs to contain the fragment; others, such as knock-on effects of the
      // same missing sync, are allowed.
      EXPECT_TRUE(AnyContains(report.violations, c.fails)) << "expected: " << c.fails << "\n"
                                                           << Violations(report) << recording;
    }
  }
}

TEST(DurabilityChecker, NamesTheOffendingCallsByTheirLines) {
  // Removing "sync i" shifts later steps up one recording line. The FilesDB rename becomes the
  // 22nd and fsync(6) of "sync i 2" the 24th. The b.dll record, appended after that sync, is
  // unaffected, and /i/mod/deep is still covered by "sync mod", so exactly one violation remains.
  const DurabilityReport report = CheckDurabilityOrder(Recording({Remove("sync i")}), HandMadeRules());
  ASSERT_EQ(report.violations.size(), 1u) << Violations(report);
  // The record (the FilesDB rename, line 22) and the mkdir of line 4, which
  // only the sync of the installation folder after that rename covers.
  EXPECT_EQ(report.violations[0],
            "line 22 `rename(\"/i//FilesDB.~upd7-2\", \"/i//FilesDB\") = 0`: the record \"mod\\deep\\a.dll|2\" may "
            "reach the disk before the new folder /i/mod on its path is durable: the creation of the folder "
            "/i/mod (durable once /i is synced) at line 4 `mkdir(\"/i/mod\", 0777) = 0` is synced only by line 24 `fsync(6) = 0`");
}

// The install step of a whole release (one thread): a.dll and sub/b.dll
// staged, their old files' backup names reserved, the journal written, the
// old files aside, the new ones in place, "committed", FilesDB rewritten, the
// backups and the journal removed. Every sync is where it must be.
// Bytes as strace prints them in a string.
std::string StraceText(const std::string& bytes) {
  // Escapes newlines, carriage returns, backslashes and double quotes as strace shows them inside
  // a quoted string, and passes every other byte through unchanged; the journal it is used on is
  // plain ASCII.
  std::string text;
  for (const char c : bytes) {
    if (c == '\n') text += "\\n";
    else if (c == '\r') text += "\\r";
    else if (c == '\\' || c == '"') text += std::string("\\") + c;
    else text += c;
  }
  return text;
}

// Each hash field in the journal's move lines is 64 copies of one letter.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
// The journal holds a header and one move line per file, naming its staged file and its reserved
// backup (~rer01 and ~rer03 for a.dll, as the renames below use them). Then come filesdb 22 and
// FilesDB's new 22 bytes: 9 for a.dll|2 and 13 for sub\b.dll|2, CRLFs included. It ends with end.
const std::string kJournal = "rer-journal 2\nrelease 14\nrer-release 3\nmove ~rer01 " + kHashA + " ~rer03 " + kHashB +
                             " a.dll\nmove ~rer02 " + kHashB + " ~rer04 " + kHashA +
                             " sub\\b.dll\nfilesdb 22\na.dll|2\r\nsub\\b.dll|2\r\nend\n";
// One thread, so every descriptor number belongs to the process alone. Backup names are reserved
// by creating them with O_EXCL and unlinking them at once, and the asides later rename the old
// files onto them. /i and /i/sub are both synced after each batch of renames because a.dll and
// sub/b.dll live in different folders. The two asides and two placements are the four moves the
// report counts.
const std::vector<Step> kWholeRun = {
    {"create staged a", R"(100 openat(AT_FDCWD, "/i//~rer01", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5)"},
    {"write staged a", R"(100 write(5, "new a", 5) = 5)"},
    {"sync staged a", R"(100 fdatasync(5) = 0)"},
    {"close staged a", R"(100 close(5) = 0)"},
    {"create staged b", R"(100 openat(AT_FDCWD, "/i/sub/~rer02", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5)"},
    {"write staged b", R"(100 write(5, "new b", 5) = 5)"},
    {"sync staged b", R"(100 fdatasync(5) = 0)"},
    {"close staged b", R"(100 close(5) = 0)"},
    {"reserve a", R"(100 openat(AT_FDCWD, "/i//~rer03", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5)"},
    {"close reserved a", R"(100 close(5) = 0)"},
    {"unlink reserved a", R"(100 unlink("/i//~rer03") = 0)"},
    {"reserve b", R"(100 openat(AT_FDCWD, "/i/sub/~rer04", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5)"},
    {"close reserved b", R"(100 close(5) = 0)"},
    {"unlink reserved b", R"(100 unlink("/i/sub/~rer04") = 0)"},
    {"open i", R"(100 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync i", R"(100 fsync(6) = 0)"},
    {"close i", R"(100 close(6) = 0)"},
    {"open sub", R"(100 openat(AT_FDCWD, "/i/sub/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync sub", R"(100 fsync(6) = 0)"},
    {"close sub", R"(100 close(6) = 0)"},
    {"create journal", R"(100 openat(AT_FDCWD, "/i//~rer05", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5)"},
    {"write journal", "100 write(5, \"" + StraceText(kJournal) + "\", " + std::to_string(kJournal.size()) + ") = " + std::to_string(kJournal.size())},
    {"sync journal", R"(100 fdatasync(5) = 0)"},
    {"close journal", R"(100 close(5) = 0)"},
    {"rename journal", R"(100 rename("/i//~rer05", "/i//FilesDB.journal") = 0)"},
    {"open i for journal", R"(100 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync i for journal", R"(100 fsync(6) = 0)"},
    {"close i for journal", R"(100 close(6) = 0)"},
    {"aside a", R"(100 rename("/i/a.dll", "/i/~rer03") = 0)"},
    {"aside b", R"(100 rename("/i/sub/b.dll", "/i/sub/~rer04") = 0)"},
    {"open i 1", R"(100 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync i 1", R"(100 fsync(6) = 0)"},
    {"close i 1", R"(100 close(6) = 0)"},
    {"open sub 1", R"(100 openat(AT_FDCWD, "/i/sub/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync sub 1", R"(100 fsync(6) = 0)"},
    {"close sub 1", R"(100 close(6) = 0)"},
    {"in place a", R"(100 rename("/i/~rer01", "/i/a.dll") = 0)"},
    {"in place b", R"(100 rename("/i/sub/~rer02", "/i/sub/b.dll") = 0)"},
    {"open i 2", R"(100 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync i 2", R"(100 fsync(6) = 0)"},
    {"close i 2", R"(100 close(6) = 0)"},
    {"open sub 2", R"(100 openat(AT_FDCWD, "/i/sub/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync sub 2", R"(100 fsync(6) = 0)"},
    {"close sub 2", R"(100 close(6) = 0)"},
    {"open journal", R"(100 openat(AT_FDCWD, "/i//FilesDB.journal", O_WRONLY|O_APPEND|O_CLOEXEC) = 5)"},
    {"commit", R"(100 write(5, "committed\n", 10) = 10)"},
    {"sync commit", R"(100 fdatasync(5) = 0)"},
    {"close commit", R"(100 close(5) = 0)"},
    {"create db tmp", R"(100 openat(AT_FDCWD, "/i//~rer06", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5)"},
    {"write db tmp", R"(100 write(5, "a.dll|2\r\nsub\\b.dll|2\r\n", 22) = 22)"},
    {"sync db tmp", R"(100 fdatasync(5) = 0)"},
    {"close db tmp", R"(100 close(5) = 0)"},
    {"rename db", R"(100 rename("/i//~rer06", "/i//FilesDB") = 0)"},
    {"open i 4", R"(100 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync i 4", R"(100 fsync(6) = 0)"},
    {"close i 4", R"(100 close(6) = 0)"},
    {"unlink backup a", R"(100 unlink("/i//~rer03") = 0)"},
    {"unlink backup b", R"(100 unlink("/i/sub/~rer04") = 0)"},
    {"unlink journal", R"(100 unlink("/i//FilesDB.journal") = 0)"},
    {"open i 3", R"(100 openat(AT_FDCWD, "/i/", O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 6)"},
    {"sync i 3", R"(100 fsync(6) = 0)"},
    {"close i 3", R"(100 close(6) = 0)"},
};

// FilesDB before the release holds a.dll|1 and sub\b.dll|1, so both lines of the rewritten FilesDB
// are new records to check.
DurabilityRules WholeRules() {
  DurabilityRules rules;
  rules.installFolder = "/i";
  rules.workingDirectory = "/i";
  rules.linesBefore = {"a.dll|1", "sub\\b.dll|1"};
  return rules;
}

TEST(DurabilityChecker, FindsEveryInstallStepOutOfOrder) {
  const char* passes = nullptr;
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    const char* fails;  // a part of the violation expected, or nullptr: passes
  };
  // Swaps move calls, not labels: swapping "sync commit" with "rename db" puts the FilesDB rename
  // ahead of the fdatasync of "committed". Removing "commit" keeps the journal's open, fdatasync
  // and close but writes nothing, so the FilesDB rename meets a journal that never says committed.
  const Case cases[] = {
      {"every sync in place", {}, passes},
      // Rule 3: the staged files before the journal.
      {"a staged file's content not synced", {Remove("sync staged b")},
       "taking its name may reach the disk before the content of the staged file /i/sub/~rer02"},
      {"a staged file's name not synced", {Remove("sync sub")},
       "taking its name may reach the disk before the name of the staged file /i/sub/~rer02"},
      {"an old file aside before the journal", {Swap("rename journal", "aside a")},
       "/i/a.dll moves before the journal that names its move"},
      // Rule 4: the journal before the moves.
      {"the journal's content not synced", {Remove("sync journal")},
       "the move /i/a.dll -> /i/~rer03 may reach the disk before the journal's content"},
      {"the journal's name not synced", {Remove("sync i for journal")},
       "the move /i/a.dll -> /i/~rer03 may reach the disk before the journal's name"},
      // Rule 5: the moves before "committed".
      {"the new files' folder not synced before the commit", {Remove("sync sub 2")},
       "the journal's \"committed\" may reach the disk before the move /i/sub/~rer02 -> /i/sub/b.dll"},
      {"the installation folder not synced before the commit", {Remove("sync i 2")},
       "the journal's \"committed\" may reach the disk before the move /i/~rer01 -> /i/a.dll"},
      // Rule 6: "committed" before FilesDB.
      {"the commit not synced", {Remove("sync commit")},
       "the catalogue's update after the install step may reach the disk before the journal's \"committed\""},
      {"FilesDB rewritten without a commit", {Remove("commit")}, "does not say \"committed\""},
      {"FilesDB renamed before the commit is synced", {Swap("sync commit", "rename db")},
       "the catalogue's update after the install step may reach the disk before the journal's \"committed\""},
      // Rule 7: FilesDB before the journal goes.
      {"FilesDB's name not synced before the journal goes", {Remove("sync i 4")},
       "the journal's removal may reach the disk before the catalogue's update"},
      {"the journal removed before FilesDB is renamed", {Swap("rename db", "unlink journal")},
       "the journal goes before the catalogue takes the records it holds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recording = Recording(c.edits, kWholeRun);
    const DurabilityReport report = CheckDurabilityOrder(recording, WholeRules());
    // A pass must also have counted every kind of obligation: one journal, two staged files, four
    // moves (two asides, two placements), one commit, one FilesDB update after it and one journal
    // removal.
    if (c.fails == nullptr) {
      EXPECT_TRUE(report.violations.empty()) << Violations(report) << recording;
      EXPECT_EQ(report.checkedRecords, (std::set<std::string>{"a.dll|2", "sub\\b.dll|2"}));
      EXPECT_EQ(report.journals, 1u);
      EXPECT_EQ(report.stagedFilesChecked, 2u);
      EXPECT_EQ(report.movesChecked, 4u);
      EXPECT_EQ(report.commitsChecked, 1u);
      EXPECT_EQ(report.catalogueUpdatesAfterCommit, 1u);
      EXPECT_EQ(report.journalRemovalsChecked, 1u);
    } else {
      EXPECT_TRUE(AnyContains(report.violations, c.fails)) << "expected: " << c.fails << "\n"
                                                           << Violations(report) << recording;
    }
  }
}

// The updater replacing its own program: the old run (process 100) stages
// the new program and starts it (process 200, strace -f following the
// posix_spawn); the new program renames itself over client-updater, syncs
// the folder, then rewrites FilesDB with the program's line. Every sync is
// where it must be.
const std::vector<Step> kSwapRun = {
    {"create staged", R"(101 openat(AT_FDCWD, "/i//~rer01", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5)"},
    {"write staged", R"(101 write(5, "new program", 11) = 11)"},
    {"sync staged", R"(101 fdatasync(5) = 0)"},
    {"close staged", R"(101 close(5) = 0)"},
    {"spawn", R"(100 clone(child_stack=0x7f3, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 200)"},
    {"exec", R"(200 execve("/i/~rer01", ["/i/~rer01", "--rer-replace-self", "3", "4"], 0x7ffc /* 9 vars */) = 0)"},
    {"hash", R"(200 openat(AT_FDCWD, "/i/~rer01", O_RDONLY|O_NOFOLLOW|O_CLOEXEC) = 5)"},
    {"close hash", R"(200 close(5) = 0)"},
    {"swap", R"(200 rename("/i/~rer01", "/i/client-updater") = 0)"},
    {"open i", R"(200 openat(AT_FDCWD, "/i", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5)"},
    {"sync swap", R"(200 fsync(5) = 0)"},
    {"close i", R"(200 close(5) = 0)"},
    {"create db tmp", R"(200 openat(AT_FDCWD, "/i//~rer00", O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, 0666) = 5)"},
    {"write db tmp", R"(200 write(5, "other.dll|1\r\nclient-updater|2\r\n", 31) = 31)"},
    {"sync db tmp", R"(200 fdatasync(5) = 0)"},
    {"close db tmp", R"(200 close(5) = 0)"},
    {"rename db", R"(200 rename("/i//~rer00", "/i//FilesDB") = 0)"},
    {"open i 2", R"(200 openat(AT_FDCWD, "/i/", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 5)"},
    {"sync db", R"(200 fsync(5) = 0)"},
    {"close i 2", R"(200 close(5) = 0)"},
};

// Process 100 starts process 200 with CLONE_VM and CLONE_VFORK but without CLONE_FILES, so 200's
// descriptors are its own. Process 200 execs the staged file ~rer01 and later renames that same
// file over client-updater.
TEST(DurabilityChecker, FindsEverySwapOfTheProgramOutOfOrder) {
  const char* passes = nullptr;
  struct Case {
    const char* name;
    std::vector<Edit> edits;
    const char* fails;  // a part of the violation expected, or nullptr: passes
  };
  // The old run writing FilesDB with the program's line before the swap.
  const std::vector<std::string> oldRunRecords = {
      R"(101 openat(AT_FDCWD, "/i//~rer02", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 6)",
      R"(101 write(6, "other.dll|1\r\nclient-updater|2\r\n", 31) = 31)", "101 fdatasync(6) = 0",
      "101 close(6) = 0", R"(101 rename("/i//~rer02", "/i//FilesDB") = 0)",
      R"(101 openat(AT_FDCWD, "/i", O_RDONLY|O_DIRECTORY) = 6)", "101 fsync(6) = 0", "101 close(6) = 0",
      R"(100 clone(child_stack=0x7f3, flags=CLONE_VM|CLONE_VFORK|SIGCHLD) = 200)"};
  // oldRunRecords replaces the spawn with a fully synced FilesDB rewrite by the old run, followed
  // by the same spawn, so only the record's place before the swap is wrong. In the case that moves
  // the /i sync ahead of the swap, that sync precedes the rename and cannot cover it.
  const Case cases[] = {
      {"every sync in place", {}, passes},
      {"the staged program's content not synced", {Remove("sync staged")},
       "the swap of the staged program /i/~rer01 onto /i/client-updater may reach the disk before the staged "
       "program's content"},
      {"the swap not synced before FilesDB takes the line", {Remove("sync swap")},
       "the record \"client-updater|2\" may reach the disk before the swap onto its name"},
      {"the folder synced before the swap only",
       {Remove("sync swap"),
        Replace("swap", {R"(200 openat(AT_FDCWD, "/i", O_RDONLY|O_DIRECTORY) = 6)", "200 fsync(6) = 0", "200 close(6) = 0",
                         R"(200 rename("/i/~rer01", "/i/client-updater") = 0)"})},
       "the record \"client-updater|2\" may reach the disk before the swap onto its name"},
      {"FilesDB's new content not synced before its rename", {Remove("sync db tmp")},
       "the rewritten catalogue's temporary /i/~rer00 taking the name /i/FilesDB may reach the disk before the "
       "temporary's content"},
      {"the old run records the program before the swap", {Replace("spawn", oldRunRecords)},
       "the record \"client-updater|2\" is recorded while no swap of this run put a new program at /i/client-updater"},
      {"the program's line recorded with no swap at all", {Remove("swap")},
       "is recorded while no swap of this run put a new program at /i/client-updater"},
  };
  // client-updater|1 is FilesDB's line before the run, so client-updater|2 is the one new record
  // and the program record to check; other.dll|1 is rewritten unchanged.
  DurabilityRules rules;
  rules.installFolder = "/i";
  rules.workingDirectory = "/i";
  rules.linesBefore = {"other.dll|1", "client-updater|1"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string recording = Recording(c.edits, kSwapRun);
    const DurabilityReport report = CheckDurabilityOrder(recording, rules);
    if (c.fails == nullptr) {
      EXPECT_TRUE(report.violations.empty()) << Violations(report) << recording;
      EXPECT_EQ(report.checkedRecords, (std::set<std::string>{"client-updater|2"}));
      // Exactly one swap and one program record were checked, so the pass came from a rule that
      // had something to check.
      EXPECT_EQ(report.programSwapsChecked, 1u);
      EXPECT_EQ(report.programRecordsChecked, 1u);
    } else {
      EXPECT_TRUE(AnyContains(report.violations, c.fails)) << "expected: " << c.fails << "\n"
                                                           << Violations(report) << recording;
    }
  }
}

// ---------------------------------------------------------------------------
// The real program under strace.

std::string Catalogue(const std::vector<std::u16string>& lines) {
  std::u16string text;
  for (const auto& line : lines) text += line + u"\r\n";
  return testing_support::ZlibCompress(os::ToCodePage936(text), 9);
}

std::string Transfer(const std::string& content) { return testing_support::ZlibCompress(content, 6); }

// Searches each PATH folder, or /usr/bin and /bin when PATH is unset, for strace. An empty entry
// gives the bare path strace, whose parent is empty, so it is skipped. Looping while start <= size
// tries the last entry too: for "/usr/bin:" the second pass reads empty text at offset 9, then
// start becomes 10. An empty result means none was found.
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

// One file the scripted server answers; encodedName is its request name before .html,
// percent-encoded as in the URL.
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
  // When set, the run must have left the checker at least one new folder whose entry it had to
  // follow.
  bool createsFolders;
};

// Answered once, with an ordinary response whose body is the zlib-compressed content.
Served File(std::string encodedName, const std::string& content) {
  return {std::move(encodedName), ScriptedResponse::Ok(Transfer(content)), 1};
}

// Answered on a connection kept alive: the worker sends the next requests
// ahead, and files that arrive one right after another are made durable
// and recorded together.
Served KeptFile(std::string encodedName, const std::string& content) {
  return {std::move(encodedName), ScriptedResponse::KeepAlive(Transfer(content)), 1};
}

// Catalogue lines for count files in folder: Numbered(u"g1", 2) gives g1\f1.dll|2 and g1\f2.dll|2.
// Digits are ASCII, so widening each char gives the right UTF-16.
std::vector<std::u16string> Numbered(const std::u16string& folder, int count) {
  std::vector<std::u16string> lines;
  for (int i = 1; i <= count; ++i) {
    const std::string number = std::to_string(i);
    lines.push_back(folder + u"\\f" + std::u16string(number.begin(), number.end()) + u".dll|2");
  }
  return lines;
}

// Each scenario runs the real updater under strace against a scripted server, checks the
// recording, then compares the final FilesDB with the lines it must and must not hold.
TEST(DurabilityOrder, RealRunsRecordNoFileBeforeItIsDurable) {
  const fs::path strace = FindStrace();
  ASSERT_FALSE(strace.empty()) << "strace is missing (scripts/setup.sh installs it)";

  // In the third scenario, bad and gone are expected twice each, and maybe is allowed any number
  // of times, zero included, since its request depends on timing. In the second, c.dll is not
  // served at all: its line is the same in FilesDB and the catalogue.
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

  // Twenty-four files, twelve in g1 and twelve in g2\deep, each answered on a kept connection.
  Scenario kept{"files answered several at once on kept connections", {}, {}, {}, {}, {}, {}, true};
  for (const std::u16string& folder : {std::u16string(u"g1"), std::u16string(u"g2\\deep")}) {
    for (const std::u16string& line : Numbered(folder, 12)) {
      kept.catalogue.push_back(line);
      kept.recorded.push_back(line);
      // The file's path is its line up to the '|', in UTF-8; the content is that same path, so
      // every file differs.
      std::string name = os::Utf16ToUtf8(line.substr(0, line.find(u'|')));
      const std::string content = name;
      // Each backslash becomes %5C, searching again from the front, which ends because %5C holds
      // no backslash: g2\deep\f3.dll becomes g2%5Cdeep%5Cf3.dll.
      for (std::size_t at = name.find('\\'); at != std::string::npos; at = name.find('\\')) name.replace(at, 1, "%5C");
      kept.served.push_back(KeptFile(name, content));
    }
  }
  std::vector<Scenario> all(std::begin(scenarios), std::end(scenarios));
  all.push_back(kept);

  // Each scenario gets its own server, installation folder and a separate folder for the
  // recording, so strace's output is not written into the folder the updater works in.
  for (const Scenario& s : all) {
    SCOPED_TRACE(s.name);
    ScriptedServer server;
    testing_support::TempDir dir;
    testing_support::TempDir records;
    // The canonical path serves both as the program's working directory and as the checker's
    // installFolder, so both name the folder the same way even when the temporary folder's path
    // goes through a symlink.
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
    // FilesDB is stored in code page 936 with CRLF after each line, the same bytes the checker's
    // records are compared with.
    testing_support::WriteBytes(install / "FilesDB", os::ToCodePage936(before));

    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
    server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue(s.catalogue)));
    for (const Served& served : s.served) {
      // A count of 0 makes the file merely allowed; any other count is expected exactly that many
      // times.
      if (served.times == 0) {
        server.Allow("/upd/" + served.encodedName + ".html", served.response);
      } else {
        server.Expect("/upd/" + served.encodedName + ".html", served.response, served.times);
      }
    }

    const fs::path trace = records.path() / "trace.txt";
    testing_support::ProcessOptions options;
    // -f follows every thread and child, and -x prints non-ASCII bytes as hex escapes. -s 65536
    // prints strings up to 65536 bytes, so FilesDB writes are not cut off, which the checker would
    // report. -e limits the recording to the calls the checker reads.
    options.arguments = {"-f", "-qq", "-x", "-s", "65536", "-o", trace.string(),
                         std::string("-e") + "trace=" + testing_support::kDurabilityTraceCalls, exe.string()};
    options.environment["UPDATER_UI"] = "console";
    // LeakSanitizer cannot work under ptrace; the end-to-end tests look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Keeps any ASAN_OPTIONS already set and adds detect_leaks=0 after a colon. abort_on_error=1
    // becomes abort_on_error=1:detect_leaks=0, and an unset or empty value gives detect_leaks=0
    // alone.
    options.environment["ASAN_OPTIONS"] = std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
    options.workingDirectory = install;
    options.timeLimit = 120s;
    const testing_support::ProcessResult result = testing_support::RunProcess(strace, options);
    // strace exits with the traced program's status, so 0 means the updater's own run succeeded.
    ASSERT_EQ(result.exitCode, 0) << result.standardError;

    DurabilityRules rules;
    rules.installFolder = install.string();
    rules.workingDirectory = install.string();
    // The checker reads FilesDB's bytes, so the lines before the run are given in code page 936
    // too.
    for (const auto& line : s.filesDbBefore) rules.linesBefore.insert(os::ToCodePage936(line));
    const DurabilityReport report = CheckDurabilityOrder(testing_support::ReadBytes(trace), rules);

    EXPECT_TRUE(report.violations.empty()) << Violations(report);
    // Only when UPDATER_TEST_ARTIFACTS is set and a violation was found; spaces in the scenario's
    // name become dashes in the copy's name.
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
      // Searched with its CRLF, so a.dll|2 does not match the start of a longer line such as
      // a.dll|20.
      EXPECT_NE(filesDb.find(stored + "\r\n"), std::string::npos) << os::Utf16ToUtf8(line);
    }
    for (const auto& line : s.notRecorded) {
      const std::string stored = os::ToCodePage936(line);
      EXPECT_EQ(report.checkedRecords.count(stored), 0u) << os::Utf16ToUtf8(line);
      // A failed file's line must appear nowhere in FilesDB, not even inside another line.
      EXPECT_EQ(filesDb.find(stored), std::string::npos) << os::Utf16ToUtf8(line);
    }
    // At least one checked rename more than the recorded lines: three recorded files need at least
    // four.
    EXPECT_GE(report.renamesChecked, s.recorded.size() + 1);
    // Strictly more syncs than recorded lines: with the 24 kept files, at least 25.
    EXPECT_GT(report.syncs, s.recorded.size());
    if (s.createsFolders) {
      EXPECT_GT(report.newFolderObligations, 0u);
    }
  }
}

}  // namespace

// A whole release (signed, format 2) over an installed older one: the files
// are staged, then installed in one journaled step. Rules 3 to 6 must hold
// and must have had something to check: every staged file before the
// journal, every move after it, the commit, and FilesDB after the commit.
std::map<std::string, std::string> Published(const fs::path& publish, const std::vector<std::string>& arguments) {
  testing_support::ProcessOptions options;
  options.arguments = arguments;
  const testing_support::ProcessResult result = testing_support::RunProcess(publish, options);
  EXPECT_EQ(result.exitCode, 0) << result.standardError << result.standardOutput;
  std::map<std::string, std::string> files;
  const fs::path docroot = arguments.back();
  if (!fs::is_directory(docroot)) return files;
  for (const auto& entry : fs::directory_iterator(docroot)) {
    if (!entry.is_regular_file()) continue;
    // Stored as the web server decodes the request's name: "\" and code
    // page 936 bytes as they are.
    std::string target;
    for (const char c : entry.path().filename().string()) {
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) || c == '.' || c == '-' || c == '_') {
        target += c;
      } else {
        constexpr char kHex[] = "0123456789ABCDEF";
        // A backslash, byte 0x5C, gives high nibble 5 and low nibble 12, so it becomes %5C.
        target += {'%', kHex[byte >> 4], kHex[byte & 15]};
      }
    }
    files[target] = testing_support::ReadBytes(entry.path());
  }
  return files;
}

TEST(DurabilityOrder, WholeReleaseInstallStepKeepsItsOrder) {
#ifndef UPDATER_PUBLISH_PATH
  GTEST_SKIP() << "built without the publishing tool (UPDATER_BUILD_TOOLS=OFF): the plain build records this run";
#else
  const fs::path strace = FindStrace();
  ASSERT_FALSE(strace.empty()) << "strace is missing (scripts/setup.sh installs it)";
  const fs::path publish = UPDATER_PUBLISH_PATH;
  ASSERT_TRUE(fs::exists(publish)) << publish;

  testing_support::TempDir work;
  testing_support::TempDir dir;
  const fs::path install = fs::canonical(dir.path());
  const fs::path key = work.path() / "release.pem";
  // The key is made first; the last argument is a file in the installation folder, so no files are
  // returned.
  Published(publish, {"--new-key", key.string(), (install / "AutoUpdate.key").string()});
  // Four files in the installation folder, a subfolder, a deeper one and
  // one named outside ASCII; the new release changes each.
  const std::vector<std::string> paths = {"a.dll", "sub/b.dll", "sub/deep/c.dll", "插件/报表.dll"};
  // Both releases hold the same four paths. Each content starts with "old " or "new ", then the
  // path and 3000 x characters, so the first four bytes tell which release a file came from.
  for (const char* release : {"old", "new"}) {
    for (const auto& path : paths) {
      // Built from UTF-16, so the non-ASCII path does not depend on the narrow encoding fs::path
      // assumes for a std::string.
      const fs::path file = work.path() / release / fs::path(os::Utf8ToUtf16(path));
      fs::create_directories(file.parent_path());
      testing_support::WriteBytes(file, std::string(release) + " " + path + std::string(3000, 'x'));
    }
  }
  const fs::path docroot = work.path() / "docroot";
  fs::create_directories(docroot);
  const auto served = [&](const char* release) {
    return Published(publish, {"--layout", "linux", "--key", key.string(), "--whole",
                               (work.path() / release).string(), docroot.string()});
  };
  // Each run gets a new scripted server, so AutoUpdate.ini is rewritten with its address. Every
  // published file except index.html may be requested any number of times. program is either the
  // updater itself or strace wrapping it.
  const auto run = [&](const std::map<std::string, std::string>& files, const fs::path& program,
                       std::vector<std::string> arguments) {
    ScriptedServer server;
    testing_support::WriteBytes(install / "AutoUpdate.ini", server.BaseUrl() + "/upd\r\n");
    server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
    for (const auto& [name, content] : files) {
      if (name != "index.html") server.Allow("/upd/" + name, ScriptedResponse::Ok(content));
    }
    testing_support::ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment["UPDATER_UI"] = "console";
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.environment["ASAN_OPTIONS"] =
        std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
    options.workingDirectory = install;
    options.timeLimit = 120s;
    return testing_support::RunProcess(program, options);
  };

  const fs::path exe = install / "client-updater";
  fs::copy_file(testing_support::BuildProgram("client-updater"), exe);
  const std::map<std::string, std::string> oldRelease = served("old");
  // The old release is installed untraced, leaving the FilesDB whose lines become linesBefore.
  ASSERT_EQ(run(oldRelease, exe, {}).exitCode, 0);
  ASSERT_EQ(testing_support::ReadBytes(install / "sub" / "b.dll").substr(0, 4), "old ");
  const std::string filesDbBefore = testing_support::ReadBytes(install / "FilesDB");

  const std::map<std::string, std::string> newRelease = served("new");
  const fs::path trace = work.path() / "trace.txt";
  // Only this second run is traced, with the same environment and working folder as the first.
  const testing_support::ProcessResult result =
      run(newRelease, strace,
          {"-f", "-qq", "-x", "-s", "65536", "-o", trace.string(),
           std::string("-e") + "trace=" + testing_support::kDurabilityTraceCalls, exe.string()});
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  for (const auto& path : paths) {
    EXPECT_EQ(testing_support::ReadBytes(install / fs::path(os::Utf8ToUtf16(path))).substr(0, 4), "new ") << path;
  }
  ASSERT_FALSE(fs::exists(install / "FilesDB.journal"));

  DurabilityRules rules;
  rules.installFolder = install.string();
  rules.workingDirectory = install.string();
  std::size_t start = 0;
  // Splits FilesDB at each CRLF: "a.dll|1\r\nsub\\b.dll|1\r\n" gives two lines, and any text after
  // the last CRLF is ignored.
  for (std::size_t end; (end = filesDbBefore.find("\r\n", start)) != std::string::npos; start = end + 2) {
    rules.linesBefore.insert(filesDbBefore.substr(start, end - start));
  }
  const DurabilityReport report = CheckDurabilityOrder(testing_support::ReadBytes(trace), rules);
  EXPECT_TRUE(report.violations.empty()) << Violations(report);
  if (const char* artifacts = std::getenv("UPDATER_TEST_ARTIFACTS"); artifacts && !report.violations.empty()) {
    fs::create_directories(artifacts);
    fs::copy_file(trace, fs::path(artifacts) / "durability-whole-release.strace.txt",
                  fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(report.journals, 1u);
  // One staged file per path, four in all.
  EXPECT_EQ(report.stagedFilesChecked, paths.size());
  // Each file aside, then the new one in place.
  EXPECT_EQ(report.movesChecked, 2 * paths.size());
  EXPECT_EQ(report.commitsChecked, 1u);
  EXPECT_EQ(report.catalogueUpdatesAfterCommit, 1u);
  EXPECT_EQ(report.journalRemovalsChecked, 1u);
  // And the records of the new files, each after its file.
  const std::string filesDb = testing_support::ReadBytes(install / "FilesDB");
  std::size_t records = 0;
  start = 0;
  // Every line of the final FilesDB must be a record the checker followed, and there must be
  // exactly one per path.
  for (std::size_t end; (end = filesDb.find("\r\n", start)) != std::string::npos; start = end + 2) {
    EXPECT_EQ(report.checkedRecords.count(filesDb.substr(start, end - start)), 1u) << filesDb.substr(start, end - start);
    ++records;
  }
  EXPECT_EQ(records, paths.size());
#endif
}

// The updater replacing its own program: the release holds a newer build of
// client-updater (the same program with another version stamp) and one
// other file. strace follows the old run into the new program it starts at
// its end; rule 8 must hold and must have had something to check: the swap
// after the staged program is durable, FilesDB's record of the program after
// the swap is.
TEST(DurabilityOrder, ProgramSwapKeepsItsOrder) {
  const fs::path strace = FindStrace();
  ASSERT_FALSE(strace.empty()) << "strace is missing (scripts/setup.sh installs it)";
  testing_support::TempDir dir;
  testing_support::TempDir work;
  const fs::path install = fs::canonical(dir.path());
  const fs::path exe = install / "client-updater";
  const std::string oldBuild = testing_support::ReadBytes(testing_support::BuildProgram("client-updater"));
  std::string newBuild = oldBuild;
  const std::string marker = "rer-updater-version:";
  const std::size_t at = newBuild.find(marker);
  ASSERT_NE(at, std::string::npos);
  // The marker must occur exactly once, or the patch could land in the wrong place.
  ASSERT_EQ(newBuild.find(marker, at + 1), std::string::npos);
  const std::string newVersion = "9.9.9";
  // The marker and its value fill 64 bytes. The 20-character marker leaves 44, written as "9.9.9"
  // plus 39 NUL bytes, so the program keeps its size and everything after the field stays put.
  newBuild.replace(at + marker.size(), 64 - marker.size(), newVersion + std::string(64 - marker.size() - newVersion.size(), '\0'));
  testing_support::WriteBytes(exe, oldBuild);
  // Gives the owner read, write and execute and removes every other permission, so the written
  // program can be started.
  fs::permissions(exe, fs::perms::owner_all);
  // FilesDB is plain ASCII here, so its bytes are written directly with no code page conversion.
  testing_support::WriteBytes(install / "FilesDB", "other.dll|1\r\nclient-updater|1\r\n");
  testing_support::WriteBytes(install / "other.dll", "old other");

  ScriptedServer server;
  testing_support::WriteBytes(install / "AutoUpdate.ini", server.BaseUrl() + "/upd\r\n");
  server.Expect("/upd/?ACCDB=", ScriptedResponse::Ok("{}"));
  server.Expect("/upd/SFilesDB.rer.html", ScriptedResponse::Ok(Catalogue({u"other.dll|2", u"client-updater|2"})));
  server.Expect("/upd/other.dll.html", ScriptedResponse::Ok(Transfer("new other")));
  server.Expect("/upd/client-updater.html", ScriptedResponse::Ok(Transfer(newBuild)));

  const fs::path runtime = work.path() / "runtime";
  fs::create_directories(runtime);
  // A runtime folder only its owner can use, handed to the run as XDG_RUNTIME_DIR.
  fs::permissions(runtime, fs::perms::owner_all);
  const fs::path trace = work.path() / "trace.txt";
  testing_support::ProcessOptions options;
  options.arguments = {"-f", "-qq", "-x", "-s", "65536", "-o", trace.string(),
                       std::string("-e") + "trace=" + testing_support::kDurabilityTraceCalls, exe.string()};
  options.environment["UPDATER_UI"] = "console";
  options.environment["XDG_RUNTIME_DIR"] = runtime.string();
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.environment["ASAN_OPTIONS"] =
      std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") + "detect_leaks=0";
  options.workingDirectory = install;
  options.timeLimit = 120s;
  // strace ends once every process it follows has ended: the swap too.
  const testing_support::ProcessResult result = testing_support::RunProcess(strace, options);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const std::string log = testing_support::ReadBytes(install / "AutoUpdate.log");
  // Compared with == inside ASSERT_TRUE, so a mismatch prints the log rather than two program
  // images.
  ASSERT_TRUE(testing_support::ReadBytes(exe) == newBuild) << log;
  ASSERT_NE(log.find("self-update recorded in FilesDB"), std::string::npos) << log;
  // The final FilesDB is exact: both new lines in catalogue order, each followed by CRLF, and
  // nothing else.
  EXPECT_EQ(testing_support::ReadBytes(install / "FilesDB"), "other.dll|2\r\nclient-updater|2\r\n");

  DurabilityRules rules;
  rules.installFolder = install.string();
  rules.workingDirectory = install.string();
  rules.linesBefore = {"other.dll|1", "client-updater|1"};
  const DurabilityReport report = CheckDurabilityOrder(testing_support::ReadBytes(trace), rules);
  EXPECT_TRUE(report.violations.empty()) << Violations(report);
  if (const char* artifacts = std::getenv("UPDATER_TEST_ARTIFACTS"); artifacts && !report.violations.empty()) {
    fs::create_directories(artifacts);
    fs::copy_file(trace, fs::path(artifacts) / "durability-program-swap.strace.txt", fs::copy_options::overwrite_existing);
  }
  EXPECT_EQ(report.programSwapsChecked, 1u);
  // The old run records other.dll alone; the swap records the program.
  EXPECT_EQ(report.programRecordsChecked, 1u);
  // Both records were checked against their files, not only the program's.
  EXPECT_EQ(report.checkedRecords, (std::set<std::string>{"other.dll|2", "client-updater|2"}));
}
