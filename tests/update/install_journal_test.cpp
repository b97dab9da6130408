// The install step of a whole release and its journal: every point where a
// power cut or a kill can stop it leaves an installation that recovery
// brings to the whole old or the whole new release.
#include "update/whole/install_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/crypto/crypto.h"
#include "platform/os/files.h"
#include "platform/os/unicode.h"
#include "tests/support/temp_dir.h"
#include "tests/update/whole_release_fixtures.h"
#include "update/run/installation.h"
#include "update/trust/release_document.h"
#include "update/whole/stage_list.h"

namespace {

namespace fs = std::filesystem;
namespace wx = whole_release_fixtures;
using testing_support::FromHex;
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

// The lines of a signed release document, as a catalogue holds them (CR LF).
std::string CatalogueOf(const std::string& document) {
  std::string lines;
  const updater::ReleaseDocumentRead read = updater::ReadReleaseDocument(document);
  for (const updater::SignedFile& file : read.document->files) {
    lines += file.catalogueLine + "\r\n";
  }
  return lines;
}

std::string Sha256(std::string_view bytes) { return crypto::ToHex(crypto::Sha256Of(bytes)); }

const std::string kDoc1 = FromHex(wx::k_doc1);
const std::string kDoc2 = FromHex(wx::k_doc2);
const std::string kOldFilesDb = CatalogueOf(kDoc1);
const std::string kNewFilesDb = CatalogueOf(kDoc2);

std::string SequenceRecord(const std::string& document) {
  return std::to_string(updater::ReadReleaseDocument(document).document->sequence) + "\n";
}

// An installation of release 1 (a.dll, sub/b.dll) with release 2 staged:
// both changed, and c.dll new. Release 2 is the one the installation
// accepted last.
class InstallStep : public testing::Test {
 public:  // the cases of a table plant through it
  void SetUp() override {
    fs::create_directory(dir_ / "sub");
    WriteBytes(dir_ / "a.dll", "old a");
    WriteBytes(dir_ / "sub/b.dll", "old b");
    WriteBytes(dir_ / "FilesDB", kOldFilesDb);
    WriteBytes(dir_ / "FilesDB.seq", SequenceRecord(kDoc2));
    WriteBytes(dir_ / "AutoUpdate.key", wx::kKeyW);
    WriteBytes(dir_ / "~rer01", "new a");
    WriteBytes(dir_ / "sub/~rer02", "new b");
    WriteBytes(dir_ / "~rer03", "new c");
    WriteBytes(dir_ / "FilesDB.stage", "rer-stage 1\n");
    journal_.releaseDocument = kDoc2;
    journal_.moves = {{u"a.dll", u"~rer01", {}, Sha256("new a"), {}},
                      {u"sub\\b.dll", u"~rer02", {}, Sha256("new b"), {}},
                      {u"c.dll", u"~rer03", {}, Sha256("new c"), {}}};
    journal_.filesDb = kNewFilesDb;
  }

  updater::RecoveryOutcome Recover() const { return updater::RecoverInterruptedInstall(exePath_, wx::kKeyW, noWait_); }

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
// FilesDB, clean-up), then lets recovery run: from the journal on, the new
// release is finished, committed or not (only signed content is put in
// place; nothing shows what the old files held).
TEST_F(InstallStep, RecoveryAfterAStopAtEveryPointOfTheStep) {
  InstallJournal journal = journal_;
  journal.moves[0].backupName = u"~rer04";
  journal.moves[0].backupSha256 = Sha256("old a");
  journal.moves[1].backupName = u"~rer05";
  journal.moves[1].backupSha256 = Sha256("old b");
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
    const updater::RecoveryOutcome recovered = Recover();
    EXPECT_TRUE(recovered.kind == updater::RecoveryOutcome::Kind::Nothing ||
                recovered.kind == updater::RecoveryOutcome::Kind::Undone ||
                recovered.kind == updater::RecoveryOutcome::Kind::Finished)
        << static_cast<int>(recovered.kind) << " " << recovered.reason;
    // Once the journal is there, the step is finished from wherever it stopped.
    if (stop == 0) {
      ExpectWholeOld();
    } else {
      ExpectWholeNew();
    }
    // A second recovery has nothing left to do.
    EXPECT_EQ(Recover().kind, updater::RecoveryOutcome::Kind::Nothing);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
  }
}

// Every file of the folder but the journal, by relative path.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().filename() == "FilesDB.journal") continue;
    files[entry.path().lexically_relative(root).generic_string()] = ReadBytes(entry.path());
  }
  return files;
}

// Journals someone else could have put in the folder, each against the
// state it would act on: none moves anything, each is removed, and the
// reason says why. The settings, the key and the application stay as they
// were byte for byte.
TEST_F(InstallStep, AJournalNotShownToBeOursMovesNothing) {
  struct Case {
    const char* title;
    std::function<std::string(InstallStep&)> plant;  // returns the journal's text
    const char* reason;
    std::string key = wx::kKeyW;
  };
  const auto committed = [](InstallJournal journal) {
    journal.committed = true;
    return updater::FormatJournal(journal);
  };
  const std::vector<Case> cases = {
      {"the key moved aside",
       [](InstallStep& t) {
         InstallJournal j = t.journal_;
         j.moves = {{u"AutoUpdate.key", u"~rer01", {}, Sha256("new a"), {}}};
         j.filesDb = kOldFilesDb;
         return updater::FormatJournal(j);
       },
       "the updater's own file"},
      {"the settings replaced",
       [&](InstallStep& t) {
         InstallJournal j = t.journal_;
         j.moves = {{u"autoupdate.INI", u"~rer01", {}, Sha256("new a"), {}}};
         j.filesDb = kOldFilesDb;
         return committed(j);
       },
       "the updater's own file"},
      {"the updater's program replaced: only its own swap does that",
       [&](InstallStep& t) {
         InstallJournal j = t.journal_;
         j.moves = {{u"Client-Updater.exe", u"~rer01", {}, Sha256("new a"), {}}};
         j.filesDb = kOldFilesDb;
         return committed(j);
       },
       "the updater's own file"},
      {"a planted file made the application",
       [&](InstallStep& t) {
         WriteBytes(t.dir_ / "~rer07", "MZ planted");
         InstallJournal j = t.journal_;
         j.moves = {{u"ZORIdedir.exe", u"~rer07", {}, Sha256("MZ planted"), {}}};
         j.filesDb = kOldFilesDb;
         return committed(j);
       },
       "which its release does not hold"},
      {"a hash that is not the signed one",
       [&](InstallStep& t) {
         WriteBytes(t.dir_ / "~rer01", "bad a");
         InstallJournal j = t.journal_;
         j.moves[0].stagedSha256 = Sha256("bad a");
         return committed(j);
       },
       "is not the signed one"},
      {"a staged file with other content",
       [&](InstallStep& t) {
         WriteBytes(t.dir_ / "sub/~rer02", "bad b");
         return committed(t.journal_);
       },
       "the staged file of sub\\b.dll cannot be used: its content is not the signed one"},
      {"a new file neither staged nor in place",
       [&](InstallStep& t) {
         fs::remove(t.dir_ / "~rer01");
         return committed(t.journal_);
       },
       "the new content of a.dll is neither staged nor in place"},
      {"FilesDB marks files current that the step does not install",
       [&](InstallStep& t) {
         InstallJournal j = t.journal_;
         j.moves.resize(1);
         return committed(j);
       },
       "current, which neither the step installs nor FilesDB held"},
      {"the release before the one accepted",
       [&](InstallStep& t) {
         InstallJournal j = t.journal_;
         j.releaseDocument = kDoc1;
         j.moves.resize(1);
         j.moves[0].stagedSha256 = Sha256("old a");
         j.filesDb = kOldFilesDb;
         return committed(j);
       },
       "is not the one this installation accepted last"},
      {"a release document changed after signing",
       [&](InstallStep& t) {
         InstallJournal j = t.journal_;
         const std::size_t at = j.releaseDocument.find("expires never");
         j.releaseDocument.replace(at, 13, "expires 2099-01-01T00:00:00Z");
         return committed(j);
       },
       "its release document"},
      {"another key",
       [&](InstallStep& t) { return committed(t.journal_); }, "its release document",
       R"(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEzKXYJ9JQ9S2lslc2UgO8/3gMRHxK
E5WsOb67Pp3g09cP3Ylipy9L5UaL7d6niN0FoQeuk7WB6JLAojYt9WtUqw==
-----END PUBLIC KEY-----
)"},
      {"no key", [&](InstallStep& t) { return committed(t.journal_); }, "no key", ""},
      {"a journal of the older format",
       [](InstallStep&) {
         return std::string("rer-journal 1\nmove ~rer01 - AutoUpdate.key\nfilesdb 0\nend\n");
       },
       "a format that cannot be checked"},
      {"larger than any journal",
       [&](InstallStep& t) {
         std::string text = committed(t.journal_);
         text.resize(updater::kMaxInstallJournalBytes + 1, '\n');
         return text;
       },
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    SetUp();
    WriteBytes(dir_ / "ZORIdedir.exe", "MZ the application");
    WriteBytes(dir_ / "AutoUpdate.ini", "http://127.0.0.1:1/upd\r\n");
    const std::string journal = c.plant(*this);
    const auto before = Snapshot(dir_.path());
    WriteBytes(dir_ / "FilesDB.journal", journal);
    const updater::RecoveryOutcome recovered = updater::RecoverInterruptedInstall(exePath_, c.key, noWait_);
    EXPECT_EQ(recovered.kind, updater::RecoveryOutcome::Kind::Refused);
    EXPECT_NE(recovered.reason.find(c.reason), std::string::npos) << recovered.reason;
    EXPECT_EQ(Snapshot(dir_.path()), before);
    EXPECT_FALSE(Exists("FilesDB.journal"));
  }
}

// A journal may name any file as an old one set aside; it is never put
// back, so a planted one goes with the backups and the signed file stays.
TEST_F(InstallStep, AnOldFileTheJournalNamesIsNeverPutBack) {
  for (const bool committedJournal : {false, true}) {
    SCOPED_TRACE(committedJournal ? "committed" : "not committed");
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    SetUp();
    fs::rename(dir_ / "~rer01", dir_ / "a.dll");  // the signed a.dll in place
    WriteBytes(dir_ / "~rer04", "MZ planted");
    InstallJournal journal = journal_;
    journal.moves[0].backupName = u"~rer04";
    journal.moves[0].backupSha256 = Sha256("MZ planted");
    journal.committed = committedJournal;
    WriteBytes(dir_ / "FilesDB.journal", updater::FormatJournal(journal));
    const updater::RecoveryOutcome recovered = Recover();
    EXPECT_EQ(recovered.kind, updater::RecoveryOutcome::Kind::Finished) << recovered.reason;
    ExpectWholeNew();
  }
}

#ifndef _WIN32
// Not a file the updater wrote: a pipe (which would hold a reader for
// good), a link, or a journal of another user's making.
TEST_F(InstallStep, AJournalThatIsNoFileOfOursIsRefusedAtOnce) {
  const std::string genuine = updater::FormatJournal(journal_);
  WriteBytes(dir_ / "elsewhere", genuine);
  const struct {
    const char* title;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  } cases[] = {
      {"a named pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, "not a regular file"},
      {"a link to a genuine journal", [&](const fs::path& p) { fs::create_symlink(dir_ / "elsewhere", p); }, "link"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto before = Snapshot(dir_.path());
    c.plant(dir_ / "FilesDB.journal");
    const updater::RecoveryOutcome recovered = Recover();
    EXPECT_EQ(recovered.kind, updater::RecoveryOutcome::Kind::Refused);
    EXPECT_NE(recovered.reason.find(c.reason), std::string::npos) << recovered.reason;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "FilesDB.journal")));
    EXPECT_EQ(Snapshot(dir_.path()), before);
  }
  // Root can give the journal away; another user's journal is not ours.
  if (::geteuid() == 0) {
    WriteBytes(dir_ / "FilesDB.journal", updater::FormatJournal(journal_));
    ASSERT_EQ(::chown((dir_ / "FilesDB.journal").c_str(), 65534, 65534), 0);
    const auto before = Snapshot(dir_.path());
    const updater::RecoveryOutcome recovered = Recover();
    EXPECT_EQ(recovered.kind, updater::RecoveryOutcome::Kind::Refused);
    EXPECT_NE(recovered.reason.find("does not belong"), std::string::npos) << recovered.reason;
    EXPECT_EQ(Snapshot(dir_.path()), before);
  }
}
#endif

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
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'f');
    name += ".dll";
    WriteBytes(dir / name, "old " + name);
    os::SiblingTemporary staged = os::CreateSiblingTemporary(exePath + os::Utf8ToUtf16(name));
    const std::string content = "new " + name;
    staged.writer->Write(content.data(), content.size());
    staged.writer->Close();
    journal.moves.push_back({os::Utf8ToUtf16(name), staged.path.substr(exePath.size()), {}, Sha256(content), {}});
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
  const std::string hashA = Sha256("a"), hashB = Sha256("b");
  InstallJournal journal;
  journal.releaseDocument = "rer-release 3\nany bytes\nend\n";  // checked when recovering, not here
  journal.moves = {{u"a.dll", u"~rer01", u"~rer9z", hashA, hashB}, {u"子\\新.dll", u"~rerab", {}, hashB, {}}};
  journal.filesDb = "a.dll|2\r\nend\n";  // records may hold anything
  const std::string text = updater::FormatJournal(journal);
  std::string reason;
  const auto read = updater::ParseJournal(text, reason);
  ASSERT_TRUE(read) << reason;
  EXPECT_FALSE(read->committed);
  EXPECT_EQ(read->releaseDocument, journal.releaseDocument);
  ASSERT_EQ(read->moves.size(), 2u);
  EXPECT_EQ(read->moves[1].relativePath, u"子\\新.dll");
  EXPECT_TRUE(read->moves[1].backupName.empty());
  EXPECT_EQ(read->moves[1].stagedSha256, hashB);
  EXPECT_EQ(read->moves[0].backupName, u"~rer9z");
  EXPECT_EQ(read->moves[0].stagedSha256, hashA);
  EXPECT_EQ(read->moves[0].backupSha256, hashB);
  EXPECT_EQ(read->filesDb, journal.filesDb);
  ASSERT_TRUE(updater::ParseJournal(text + "committed\n", reason));
  EXPECT_TRUE(updater::ParseJournal(text + "committed\n", reason)->committed);
  // What a power cut leaves of the append: a part, or a length without its bytes.
  for (const std::string& tail : {std::string("commit"), std::string(10, '\0'), std::string("comm\0\0")}) {
    const auto cut = updater::ParseJournal(text + tail, reason);
    ASSERT_TRUE(cut) << reason;
    EXPECT_FALSE(cut->committed);
  }

  const auto with = [&](JournalMove move) {
    InstallJournal one;
    one.moves = {std::move(move)};
    return updater::FormatJournal(one);
  };
  std::string noHash = with({u"x.dll", u"~rer01", {}, hashA, {}});
  noHash.replace(noHash.find(hashA), hashA.size(), "-");
  const struct {
    const char* title;
    std::string text;
  } refused[] = {
      {"empty", ""},
      {"cut off in the records", text.substr(0, text.size() - 8)},
      {"cut off in its release document", text.substr(0, 30)},
      {"text after committed", text + "committed\nmore"},
      {"more after the end than a commit", text + "committed?\n"},
      {"a path leaving the folder", with({u"..\\x.dll", u"~rer01", {}, hashA, {}})},
      {"a staged name not ours", with({u"x.dll", u"x.dll.new", {}, hashA, {}})},
      {"a backup name not ours", with({u"x.dll", u"~rer01", u"x.bak", hashA, hashB})},
      {"a staged file without its hash", noHash},
      {"a backup without its hash", with({u"x.dll", u"~rer01", u"~rer02", hashA, "ab"})},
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
