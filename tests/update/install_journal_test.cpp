// The install step of a whole release and its journal: every point where a
// power cut or a kill can stop it leaves an installation that recovery
// brings to the whole old or the whole new release.
#include "update/whole/install_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/os/files.h"
#include "platform/os/unicode.h"
#include "tests/support/temp_dir.h"
#include "update/whole/stage_list.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadBytes;
using testing_support::WriteBytes;
using updater::InstallJournal;
using updater::JournalMove;

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// Another program's hold on a file, as each system sees it: on Windows an
// open that shares nothing, elsewhere no write permission (which the
// updater takes as the read-only attribute).
class HeldFile {
 public:
  HeldFile(const fs::path& path, const std::u16string& programPath) : path_(path) {
    if (kWindows) {
      reader_ = os::OpenExclusiveReader(programPath);
    } else {
      fs::permissions(path_, kWrites, fs::perm_options::remove);
    }
  }
  ~HeldFile() {
    reader_.reset();
    if (!kWindows) fs::permissions(path_, fs::perms::owner_write, fs::perm_options::add);
  }

 private:
  static constexpr fs::perms kWrites = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  fs::path path_;
  std::unique_ptr<os::ExclusiveReader> reader_;
};

const std::string kOldFilesDb = "a.dll|1\r\nsub\\b.dll|1\r\n";
const std::string kNewFilesDb = "a.dll|2\r\nsub\\b.dll|2\r\nc.dll|2\r\n";

// An installation of release 1 (a.dll, sub/b.dll) with release 2 staged:
// both changed, and c.dll new.
class InstallStep : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "sub");
    WriteBytes(dir_ / "a.dll", "old a");
    WriteBytes(dir_ / "sub/b.dll", "old b");
    WriteBytes(dir_ / "FilesDB", kOldFilesDb);
    WriteBytes(dir_ / "~rer01", "new a");
    WriteBytes(dir_ / "sub/~rer02", "new b");
    WriteBytes(dir_ / "~rer03", "new c");
    WriteBytes(dir_ / "FilesDB.stage", "rer-stage 1\n");
    journal_.moves = {{u"a.dll", u"~rer01", {}}, {u"sub\\b.dll", u"~rer02", {}}, {u"c.dll", u"~rer03", {}}};
    journal_.filesDb = kNewFilesDb;
  }

  bool Exists(std::string_view relative) const { return fs::exists(dir_ / relative); }
  std::string Read(std::string_view relative) const { return ReadBytes(dir_ / relative); }

  void ExpectWholeOld() const {
    EXPECT_EQ(Read("a.dll"), "old a");
    EXPECT_EQ(Read("sub/b.dll"), "old b");
    EXPECT_FALSE(Exists("c.dll"));
    EXPECT_EQ(Read("FilesDB"), kOldFilesDb);
    // The new files wait under their staged names for the next run.
    EXPECT_EQ(Read("~rer01"), "new a");
    EXPECT_EQ(Read("sub/~rer02"), "new b");
    EXPECT_EQ(Read("~rer03"), "new c");
    EXPECT_TRUE(Exists("FilesDB.stage"));
    EXPECT_FALSE(Exists("FilesDB.journal"));
  }

  void ExpectWholeNew() const {
    EXPECT_EQ(Read("a.dll"), "new a");
    EXPECT_EQ(Read("sub/b.dll"), "new b");
    EXPECT_EQ(Read("c.dll"), "new c");
    EXPECT_EQ(Read("FilesDB"), kNewFilesDb);
    for (const fs::path& folder : {dir_.path(), dir_ / "sub"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_NE(entry.path().filename().string().rfind("~rer", 0), 0u) << entry.path();
      }
    }
    EXPECT_FALSE(Exists("FilesDB.stage"));
    EXPECT_FALSE(Exists("FilesDB.journal"));
  }

  testing_support::TempDir dir_;
  const std::u16string exePath_ = dir_.ProgramPath();
  InstallJournal journal_;
  const updater::HeldWait noWait_ = [](const std::u16string&, const std::string&) { return false; };
};

TEST_F(InstallStep, InstallsEveryFileAndRecordsThem) {
  const updater::InstallOutcome outcome = updater::InstallWhole(exePath_, journal_, noWait_);
  EXPECT_TRUE(outcome.ok) << outcome.reason;
  ExpectWholeNew();
}

// Builds by hand the state a stop after each call of the step leaves (the
// step's own order: journal, old files aside, new files in, "committed",
// FilesDB, clean-up), then lets recovery run: before "committed" the old
// release comes back, from it on the new one is finished.
TEST_F(InstallStep, RecoveryAfterAStopAtEveryPointOfTheStep) {
  InstallJournal journal = journal_;
  journal.moves[0].backupName = u"~rer04";
  journal.moves[1].backupName = u"~rer05";
  const auto rename = [&](const char* from, const char* to) {
    return [this, from, to] { fs::rename(dir_ / from, dir_ / to); };
  };
  const auto remove = [&](const char* what) { return [this, what] { fs::remove(dir_ / what); }; };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"journal written", [&] { WriteBytes(dir_ / "FilesDB.journal", updater::FormatJournal(journal)); }},
      {"a.dll aside", rename("a.dll", "~rer04")},
      {"b.dll aside", rename("sub/b.dll", "sub/~rer05")},
      {"a.dll in", rename("~rer01", "a.dll")},
      {"b.dll in", rename("sub/~rer02", "sub/b.dll")},
      {"c.dll in", rename("~rer03", "c.dll")},
      {"half of committed", [&] { WriteBytes(dir_ / "FilesDB.journal", updater::FormatJournal(journal) + "commi"); }},
      {"committed", [&] { WriteBytes(dir_ / "FilesDB.journal", updater::FormatJournal(journal) + "committed\n"); }},
      {"FilesDB written", [&] { WriteBytes(dir_ / "FilesDB", kNewFilesDb); }},
      {"a's backup removed", remove("~rer04")},
      {"b's backup removed", remove("sub/~rer05")},
      {"stage list removed", remove("FilesDB.stage")},
  };
  for (std::size_t stop = 0; stop <= steps.size(); ++stop) {
    SCOPED_TRACE(stop == 0 ? std::string("before the journal") : std::string("after ") + steps[stop - 1].first);
    SetUp();
    for (std::size_t i = 0; i < stop; ++i) steps[i].second();
    const updater::RecoveryOutcome recovered = updater::RecoverInterruptedInstall(exePath_, noWait_);
    EXPECT_NE(recovered.kind, updater::RecoveryOutcome::Kind::Failed) << recovered.reason;
    if (stop < 8) {
      ExpectWholeOld();
    } else {
      ExpectWholeNew();
    }
    // A second recovery has nothing left to do.
    EXPECT_EQ(updater::RecoverInterruptedInstall(exePath_, noWait_).kind, updater::RecoveryOutcome::Kind::Nothing);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
  }
}

// A file that stays held when its turn comes: the ones already moved go
// back, the new files stay staged, the failure names the held file.
TEST_F(InstallStep, AFileHeldForGoodPutsTheOthersBack) {
  std::optional<HeldFile> held(std::in_place, dir_ / "sub/b.dll", exePath_ + u"sub\\b.dll");
  int waits = 0;
  const updater::InstallOutcome outcome = updater::InstallWhole(
      exePath_, journal_, [&](const std::u16string& path, const std::string&) {
        EXPECT_EQ(path, u"sub\\b.dll");
        return ++waits < 3;
      });
  held.reset();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failedPath, u"sub\\b.dll");
  EXPECT_EQ(waits, 3);
  ExpectWholeOld();
}

TEST_F(InstallStep, AFilesDbThatCannotBeWrittenStopsTheStepBeforeAnyMove) {
  std::optional<HeldFile> held(std::in_place, dir_ / "FilesDB", exePath_ + u"FilesDB");
  const updater::InstallOutcome outcome = updater::InstallWhole(exePath_, journal_, noWait_);
  held.reset();
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.failedPath, u"FilesDB");
  ExpectWholeOld();
}

// Far more files in one folder than two-character temporary names: every
// staged file and every old file's backup still gets a name of its own.
TEST(InstallStepCrowded, EveryOldFileOfACrowdedFolderIsReplacedAndNoneLost) {
  testing_support::TempDir dir;
  const std::u16string exePath = dir.ProgramPath();
  InstallJournal journal;
  constexpr int kFiles = 1500;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "f" + std::to_string(i) + ".dll";
    WriteBytes(dir / name, "old " + name);
    os::SiblingTemporary staged = os::CreateSiblingTemporary(exePath + os::Utf8ToUtf16(name));
    const std::string content = "new " + name;
    staged.writer->Write(content.data(), content.size());
    staged.writer->Close();
    journal.moves.push_back({os::Utf8ToUtf16(name), staged.path.substr(exePath.size()), {}});
  }
  const updater::InstallOutcome outcome =
      updater::InstallWhole(exePath, journal, [](const std::u16string&, const std::string&) { return false; });
  ASSERT_TRUE(outcome.ok) << outcome.reason;
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const std::string name = entry.path().filename().string();
    if (name == "FilesDB") continue;
    ++files;
    EXPECT_EQ(ReadBytes(entry.path()), "new " + name);
  }
  EXPECT_EQ(files, static_cast<std::size_t>(kFiles));
}

TEST(InstallJournalText, ReadsOnlyWhatTheStepWrites) {
  InstallJournal journal;
  journal.moves = {{u"a.dll", u"~rer01", u"~rer9z"}, {u"子\\新.dll", u"~rerab", {}}};
  journal.filesDb = "a.dll|2\r\nend\n";  // records may hold anything
  const std::string text = updater::FormatJournal(journal);
  std::string reason;
  const auto read = updater::ParseJournal(text, reason);
  ASSERT_TRUE(read) << reason;
  EXPECT_FALSE(read->committed);
  ASSERT_EQ(read->moves.size(), 2u);
  EXPECT_EQ(read->moves[1].relativePath, u"子\\新.dll");
  EXPECT_TRUE(read->moves[1].backupName.empty());
  EXPECT_EQ(read->moves[0].backupName, u"~rer9z");
  EXPECT_EQ(read->filesDb, journal.filesDb);
  ASSERT_TRUE(updater::ParseJournal(text + "committed\n", reason));
  EXPECT_TRUE(updater::ParseJournal(text + "committed\n", reason)->committed);
  // What a power cut leaves of the append: a part, or a length without its bytes.
  for (const std::string& tail : {std::string("commit"), std::string(10, '\0'), std::string("comm\0\0")}) {
    const auto cut = updater::ParseJournal(text + tail, reason);
    ASSERT_TRUE(cut) << reason;
    EXPECT_FALSE(cut->committed);
  }

  const struct {
    const char* title;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"cut off in the records", text.substr(0, text.size() - 8)},
      {"text after committed", text + "committed\nmore"},
      {"more after the end than a commit", text + "committed?\n"},
      {"a path leaving the folder", updater::FormatJournal({{{u"..\\x.dll", u"~rer01", {}}}, "", false})},
      {"a staged name not ours", updater::FormatJournal({{{u"x.dll", u"x.dll.new", {}}}, "", false})},
      {"a backup name not ours", updater::FormatJournal({{{u"x.dll", u"~rer01", u"x.bak"}}, "", false})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.title);
    EXPECT_FALSE(updater::ParseJournal(c.text, reason));
    EXPECT_FALSE(reason.empty());
  }
}

TEST(StageListText, KeepsWholeLinesOnly) {
  const updater::StagedFile file{u"子\\a.dll|7", std::string(64, 'a'), 12, u"~rer0a"};
  const std::string line = updater::FormatStagedLine(file);
  std::size_t unreadable = 0;
  const auto read = updater::ParseStageList(std::string(updater::kStageListHeader) + line + line.substr(0, 30), unreadable);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].catalogueLine, file.catalogueLine);
  EXPECT_EQ(read[0].unpackedSize, 12u);
  EXPECT_EQ(read[0].stagedName, u"~rer0a");
  EXPECT_EQ(unreadable, 1u);  // the line cut off as it was appended
  for (const std::string& bad : {std::string(64, 'a') + " 12 a.dll x|1\n", std::string(63, 'a') + " 12 ~rer0a x|1\n",
                                std::string(64, 'a') + " -1 ~rer0a x|1\n"}) {
    EXPECT_TRUE(updater::ParseStageList(std::string(updater::kStageListHeader) + bad, unreadable).empty()) << bad;
  }
  EXPECT_TRUE(updater::ParseStageList("something else\n" + line, unreadable).empty());
}

}  // namespace
