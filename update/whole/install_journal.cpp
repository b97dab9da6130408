#include "update/whole/install_journal.h"

#include <map>
#include <set>
#include <unordered_map>

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/unicode.h"
#include "update/log/run_log.h"
#include "update/records/difference.h"
#include "update/records/leftovers.h"
#include "update/records/line_fields.h"
#include "update/records/path_guard.h"
#include "update/records/text_list.h"
#include "update/run/installation.h"
#include "update/trust/accepted_sequence.h"
#include "update/trust/release_verification.h"
#include "update/whole/own_file_hash.h"

namespace updater {
namespace {

constexpr std::string_view kHeader = "rer-journal 2\n";

// The three names of one move.
struct MovePaths {
  std::u16string folder;  // ends in its separator
  std::u16string installed;
  std::u16string staged;
  std::u16string backup;  // empty: there was no installed file
};

MovePaths PathsOf(const std::u16string& exePath, const JournalMove& move) {
  MovePaths paths;
  paths.installed = InstallPath(exePath, move.relativePath);
  const std::size_t slash = paths.installed.find_last_of(u"\\/");
  paths.folder = paths.installed.substr(0, slash + 1);
  paths.staged = paths.folder + move.stagedName;
  if (!move.backupName.empty()) paths.backup = paths.folder + move.backupName;
  return paths;
}

// One folder sync each makes every rename of a phase durable.
void SyncFolders(const std::u16string& exePath, const std::vector<JournalMove>& moves) {
  std::set<std::u16string> folders;
  for (const JournalMove& move : moves) folders.insert(PathsOf(exePath, move).folder);
  for (const std::u16string& folder : folders) os::SyncDirectory(folder);
}

// Renames `from` to `to` (its folder synced by the caller). With
// `whileHeld`, a `from` that another program holds is waited for as an
// installed file is.
// `checkFirst` false: the caller has just found `from` free.
bool Move(const std::u16string& from, const std::u16string& to, const std::u16string& relativePath,
          const HeldWait* whileHeld, std::string& reason, bool checkFirst = true) {
  for (;;) {
    bool isHeld = false;
    try {
      // A rename would take a file that is held open or read-only away
      // from under its holder; that must fail as writing over it would.
      if (whileHeld && checkFirst && os::IsFileInUse(from)) throw os::Error("in use or read-only", true);
      checkFirst = true;
      os::ReplaceWithFile(from, to, os::FolderSync::ByCaller);
      return true;
    } catch (const os::Error& e) {
      reason = e.what();
      isHeld = e.held();
    }
    if (!isHeld || !whileHeld || !(*whileHeld)(relativePath, reason)) return false;
  }
}

// Puts one file back as it was before the step, whatever point the step
// reached: the backup exists only once the old file went aside, and the
// staged name is empty only once the new file took its place. True when the
// old file (or its absence) is back.
bool UndoMove(const std::u16string& exePath, const JournalMove& move, const HeldWait& held, std::string& reason) {
  const MovePaths paths = PathsOf(exePath, move);
  const bool staged = os::FileExists(paths.staged);
  const bool backup = !paths.backup.empty() && os::FileExists(paths.backup);
  bool installed = os::FileExists(paths.installed);
  if (staged && !backup) return true;  // nothing of this file moved
  // With the new file still staged, whatever holds the installed name came
  // from elsewhere once the old file went aside: the old one replaces it.
  if (installed && (backup || paths.backup.empty()) && !staged) {
    // The new file is in place: back under its staged name, for the next run.
    if (!Move(paths.installed, paths.staged, move.relativePath, &held, reason)) return false;
    installed = false;
  }
  if (backup) return Move(paths.backup, paths.installed, move.relativePath, nullptr, reason);
  return true;
}

// The last act of an undo or a finish. A journal that stayed would be
// replayed over whatever a later run installs: failing to remove it fails.
InstallOutcome RemoveJournal(const std::u16string& exePath, const std::u16string& journalPath, const char* state) {
  InstallOutcome outcome;
  if (!os::DeleteFileAt(journalPath)) {
    outcome.failedPath = names::kInstallJournal;
    outcome.reason = std::string(state) + ", but the install journal could not be removed";
    return outcome;
  }
  os::SyncDirectory(exePath);
  outcome.ok = true;
  return outcome;
}

// Undoes every move, last first. The journal goes once all are back.
InstallOutcome UndoAll(const std::u16string& exePath, const InstallJournal& journal, const std::u16string& journalPath,
                       const HeldWait& held) {
  InstallOutcome outcome;
  for (auto move = journal.moves.rbegin(); move != journal.moves.rend(); ++move) {
    std::string reason;
    if (!UndoMove(exePath, *move, held, reason) && outcome.failedPath.empty()) {
      outcome.failedPath = move->relativePath;
      outcome.reason = "cannot put the old file back: " + reason;
    }
  }
  SyncFolders(exePath, journal.moves);
  if (!outcome.failedPath.empty()) return outcome;
  // Every old file is back, durably: the journal has nothing left to say.
  return RemoveJournal(exePath, journalPath, "the old release is back");
}

// After "committed": the records, then the backups and the journal go.
InstallOutcome Finish(const std::u16string& exePath, const InstallJournal& journal, const std::u16string& journalPath) {
  InstallOutcome outcome;
  try {
    os::WriteFileAtomically(LocalPath(exePath, names::kLocalCatalogue), journal.filesDb);
  } catch (const std::exception& e) {
    outcome.reason = std::string("every file is in place, but FilesDB was not written: ") + e.what();
    outcome.failedPath = names::kLocalCatalogue;
    return outcome;
  }
  // What cannot go now is a leftover to the next run's clean-up: the
  // release is whole either way.
  std::size_t kept = 0;
  for (const JournalMove& move : journal.moves) {
    const MovePaths paths = PathsOf(exePath, move);
    if (!paths.backup.empty() && os::FileExists(paths.backup) && !os::DeleteFileAt(paths.backup)) ++kept;
  }
  if (kept != 0) RunLog::Write("install", std::to_string(kept) + " old file(s) could not be removed yet");
  const std::u16string stageList = LocalPath(exePath, names::kStageList);
  if (os::FileExists(stageList) && !os::DeleteFileAt(stageList)) {
    RunLog::Write("install", "the list of staged files could not be removed");
  }
  return RemoveJournal(exePath, journalPath, "the new release is in place");
}

// The files of a whole release this journal's document signs, by their
// exact relative paths.
using SignedByPath = std::unordered_map<std::u16string, std::vector<const SignedFile*>>;

// The signed file a move installs: one of its path with its staged hash.
const SignedFile* SignedFileOf(const SignedByPath& byPath, const JournalMove& move) {
  const auto found = byPath.find(move.relativePath);
  if (found == byPath.end()) return nullptr;
  for (const SignedFile* file : found->second) {
    if (file->unpackedSha256 == move.stagedSha256) return file;
  }
  return nullptr;
}

// Why the journal is not shown to be one this updater wrote for the
// release it accepted last; empty when it is. Nothing of the installation
// is touched here.
std::string WhyNotOurs(const std::u16string& exePath, const InstallJournal& journal, std::string_view publicKeyPem,
                       ReleaseDocument& release, SignedByPath& byPath) {
  if (publicKeyPem.empty()) return "no key to check its release with";
  const ReleaseDocumentRead read = ReadReleaseDocument(journal.releaseDocument);
  if (!read.document) return "its release document: " + read.reason;
  // Not its expiry: the release was current when its step began.
  const VerifiedRelease verified =
      VerifyReleaseDocument(journal.releaseDocument, publicKeyPem, read.document->published, std::nullopt);
  if (!verified.document) return "its release document: " + verified.reason;
  release = std::move(*verified.document);
  if (!release.installWhole) return "its release is not one installed whole";
  std::optional<std::uint64_t> accepted;
  try {
    accepted = ReadAcceptedSequence(LocalPath(exePath, names::kAcceptedSequence));
  } catch (const std::exception& e) {
    return std::string("the accepted sequence cannot be read: ") + e.what();
  }
  if (!accepted || *accepted != release.sequence) {
    return "its release (sequence " + std::to_string(release.sequence) +
           ") is not the one this installation accepted last (" +
           (accepted ? std::to_string(*accepted) : std::string("none")) + ")";
  }

  for (const SignedFile& file : release.files) {
    byPath[std::u16string(RelativePathOf(os::FromAnsi(file.catalogueLine)))].push_back(&file);
  }
  std::set<std::u16string> moved;
  for (const JournalMove& move : journal.moves) {
    const std::string name = RunLog::Text(move.relativePath);
    if (IsUpdaterOwnFile(move.relativePath)) return "it moves the updater's own file " + name;
    if (byPath.count(move.relativePath) == 0) return "it moves " + name + ", which its release does not hold";
    if (!SignedFileOf(byPath, move)) return "the staged content it names for " + name + " is not the signed one";
    if (!moved.insert(ComparablePath(move.relativePath)).second) return "it moves " + name + " twice";
  }

  // FilesDB may say no more than the step installs and FilesDB said before.
  TextList records;
  TextList current;
  try {
    records.LoadFromBytes(journal.filesDb, kMaxCatalogueLines);
    const std::u16string filesDbPath = LocalPath(exePath, names::kLocalCatalogue);
    if (os::FileExists(filesDbPath)) {
      current.LoadFromBytes(os::ReadRegularFile(filesDbPath, kMaxLocalCatalogueBytes), kMaxCatalogueLines);
    }
  } catch (const std::exception& e) {
    return std::string("FilesDB cannot be compared: ") + e.what();
  }
  std::unordered_map<std::u16string, std::u16string> greatest;
  for (const std::u16string& line : current.lines()) {
    std::u16string& kept = greatest[std::u16string(CatalogueKey(line))];
    if (line > kept) kept = line;
  }
  const SignedFileIndex index(release);
  for (const std::u16string& line : records.lines()) {
    const std::string name = RunLog::Text(RelativePathOf(line));
    if (!index.Find(os::ToAnsi(line))) return "its FilesDB names a line of " + name + " its release does not hold";
    if (moved.count(ComparablePath(RelativePathOf(line))) != 0) continue;
    const auto held = greatest.find(std::u16string(CatalogueKey(line)));
    if (held == greatest.end() || held->second < line) {
      return "its FilesDB marks " + name + " current, which neither the step installs nor FilesDB held";
    }
  }
  return {};
}

}  // namespace

std::string FormatJournal(const InstallJournal& journal) {
  std::string text(kHeader);
  text += "release " + std::to_string(journal.releaseDocument.size()) + "\n";
  text += journal.releaseDocument;
  for (const JournalMove& move : journal.moves) {
    text += "move " + os::Utf16ToUtf8(move.stagedName) + " " + move.stagedSha256 + " " +
            (move.backupName.empty() ? std::string("- -") : os::Utf16ToUtf8(move.backupName) + " " + move.backupSha256) +
            " " + os::Utf16ToUtf8(move.relativePath) + "\n";
  }
  text += "filesdb " + std::to_string(journal.filesDb.size()) + "\n";
  text += journal.filesDb;
  text += "end\n";
  if (journal.committed) text += kJournalCommitted;
  return text;
}

std::optional<InstallJournal> ParseJournal(std::string_view text, std::string& reason) {
  InstallJournal journal;
  if (!text.starts_with(kHeader)) {
    reason = text.starts_with("rer-journal ") ? "an install journal of a format that cannot be checked"
                                              : "not an install journal";
    return std::nullopt;
  }
  text.remove_prefix(kHeader.size());
  {
    const std::size_t end = text.find('\n');
    std::string_view rest = text.substr(0, end == std::string_view::npos ? 0 : end);
    const std::optional<std::uint64_t> size = TakeField(rest) == "release" ? ParseDecimal(rest) : std::nullopt;
    if (end == std::string_view::npos || !size || *size > text.size() - end - 1) {
      reason = "no release document";
      return std::nullopt;
    }
    text.remove_prefix(end + 1);
    journal.releaseDocument = std::string(text.substr(0, *size));
    text.remove_prefix(*size);
  }
  for (;;) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      reason = "cut off before its records";
      return std::nullopt;
    }
    std::string_view rest = text.substr(0, end);
    text.remove_prefix(end + 1);
    const std::string_view keyword = TakeField(rest);
    if (keyword == "filesdb") {
      const std::optional<std::uint64_t> size = ParseDecimal(rest);
      if (!size || *size > text.size()) {
        reason = "records of a wrong size";
        return std::nullopt;
      }
      journal.filesDb = std::string(text.substr(0, *size));
      text.remove_prefix(*size);
      break;
    }
    JournalMove move;
    const std::string_view staged = TakeField(rest);
    const std::string_view stagedSha256 = TakeField(rest);
    const std::string_view backup = TakeField(rest);
    const std::string_view backupSha256 = TakeField(rest);
    move.stagedName = os::Utf8ToUtf16(staged);
    move.stagedSha256 = std::string(stagedSha256);
    if (backup != "-") {
      move.backupName = os::Utf8ToUtf16(backup);
      move.backupSha256 = std::string(backupSha256);
    }
    move.relativePath = os::Utf8ToUtf16(rest);
    // Only names the updater makes, beside paths inside the installation.
    if (keyword != "move" || !os::IsSiblingTemporaryName(move.stagedName) || !IsSha256Hex(stagedSha256) ||
        (backup == "-" ? backupSha256 != "-"
                       : !os::IsSiblingTemporaryName(move.backupName) || !IsSha256Hex(backupSha256)) ||
        move.relativePath.empty() || !IsSafeRelativePath(move.relativePath)) {
      reason = "unreadable move \"" + std::string(keyword) + " " + std::string(staged) + "\"";
      return std::nullopt;
    }
    journal.moves.push_back(std::move(move));
  }
  if (!text.starts_with("end\n")) {
    reason = "no end after its records";
    return std::nullopt;
  }
  text.remove_prefix(4);
  journal.committed = text == kJournalCommitted;
  // Only one append ever follows the end. Anything shorter is that append
  // cut off by a power cut (a part of it, or a length grown without its
  // bytes): not committed, as its sync never returned.
  if (!journal.committed && text.starts_with(kJournalCommitted)) {
    reason = "unreadable text after its commit";
    return std::nullopt;
  }
  if (!journal.committed && text.size() > kJournalCommitted.size()) {
    reason = "unreadable text after its end";
    return std::nullopt;
  }
  return journal;
}

InstallOutcome InstallWhole(const std::u16string& exePath, InstallJournal journal, const HeldWait& held) {
  InstallOutcome outcome;
  const std::u16string journalPath = LocalPath(exePath, names::kInstallJournal);
  const auto fail = [&](const std::u16string& path, std::string reason) {
    outcome.failedPath = path;
    outcome.reason = std::move(reason);
    return outcome;
  };
  // FilesDB must take the records at the end; one held now fails the step
  // before anything moved.
  if (os::IsFileInUse(LocalPath(exePath, names::kLocalCatalogue))) {
    return fail(names::kLocalCatalogue, "FilesDB is in use or read-only");
  }
  // A free name for each old file, chosen now so that the journal names it:
  // created (so it is ours and no other move takes it), and once all are
  // chosen removed again, so that its existence later says the old file
  // went there.
  std::vector<std::u16string> reserved;
  const auto release = [&reserved] {
    for (const std::u16string& path : reserved) os::DeleteFileAt(path);
  };
  for (JournalMove& move : journal.moves) {
    const MovePaths paths = PathsOf(exePath, move);
    if (!os::FileExists(paths.installed)) continue;
    // What goes aside is recorded, so that putting it back can tell it
    // from anything else found under its backup name.
    // A file another program holds may refuse even a reader: waited for as
    // its move would be.
    std::string why;
    std::optional<std::string> oldHash;
    while (!(oldHash = HashOwnFile(paths.installed, UINT64_MAX, why)) && os::IsFileInUse(paths.installed) &&
           held(move.relativePath, why)) {
    }
    if (!oldHash) {
      release();
      return fail(move.relativePath, "the old file cannot be read: " + why);
    }
    move.backupSha256 = *oldHash;
    try {
      os::SiblingTemporary name = os::CreateSiblingTemporary(paths.installed);
      name.writer->Close();
      name.writer.reset();
      reserved.push_back(name.path);
      move.backupName = name.path.substr(paths.folder.size());
    } catch (const std::exception& e) {
      release();
      return fail(move.relativePath, std::string("no name for the old file: ") + e.what());
    }
  }
  release();
  // The staged files' names (their content is durable since they arrived)
  // and the reserved names' removal reach the disk before the journal does.
  SyncFolders(exePath, journal.moves);
  try {
    os::WriteFileAtomically(journalPath, FormatJournal(journal));
  } catch (const std::exception& e) {
    return fail(names::kInstallJournal, std::string("the install journal was not written: ") + e.what());
  }

  // Which old files another program holds, found in one look; a held one
  // is waited for when its turn comes.
  std::vector<std::u16string> oldFiles;
  for (const JournalMove& move : journal.moves) oldFiles.push_back(PathsOf(exePath, move).installed);
  const std::vector<bool> inUse = os::FilesInUse(oldFiles);

  // Phase one: every old file aside; phase two: every new file in place.
  for (int phase = 1; phase <= 2; ++phase) {
    for (std::size_t i = 0; i < journal.moves.size(); ++i) {
      const JournalMove& move = journal.moves[i];
      const MovePaths paths = PathsOf(exePath, move);
      std::string reason;
      const bool moved = phase == 1 ? paths.backup.empty() || Move(paths.installed, paths.backup, move.relativePath,
                                                                   &held, reason, inUse[i])
                                    : Move(paths.staged, paths.installed, move.relativePath, nullptr, reason);
      if (moved) continue;
      RunLog::Write("install", RunLog::Text(move.relativePath) + " failed: " + reason + "; putting the old files back");
      const InstallOutcome undone = UndoAll(exePath, journal, journalPath, held);
      if (!undone.ok) {
        RunLog::Write("install", RunLog::Text(undone.failedPath) + ": " + undone.reason +
                                     "; the journal stays for the next run");
      }
      return fail(move.relativePath, reason);
    }
    SyncFolders(exePath, journal.moves);
  }

  try {
    std::unique_ptr<os::Writer> appender = os::OpenAppender(journalPath);
    appender->Write(kJournalCommitted.data(), kJournalCommitted.size());
    appender->Sync();
    appender->Close();
  } catch (const std::exception& e) {
    // Not committed: the old release is still whole, once put back.
    const std::string reason = std::string("the install journal was not committed: ") + e.what();
    RunLog::Write("install", reason + "; putting the old files back");
    const InstallOutcome undone = UndoAll(exePath, journal, journalPath, held);
    if (!undone.ok) {
      RunLog::Write("install", RunLog::Text(undone.failedPath) + ": " + undone.reason +
                                   "; the journal stays for the next run");
    }
    return fail(names::kInstallJournal, reason);
  }
  return Finish(exePath, journal, journalPath);
}

RecoveryOutcome RecoverInterruptedInstall(const std::u16string& exePath, std::string_view publicKeyPem,
                                          const HeldWait& held) {
  RecoveryOutcome outcome;
  const std::u16string journalPath = LocalPath(exePath, names::kInstallJournal);
  if (!os::FileExists(journalPath)) return outcome;
  outcome.kind = RecoveryOutcome::Kind::Failed;
  // A journal that is not shown to be ours goes: kept, it would stop every
  // run, and nothing in it may be acted on.
  const auto refuse = [&](std::string reason) {
    outcome.kind = RecoveryOutcome::Kind::Refused;
    outcome.reason = std::move(reason);
    if (os::DeleteFileAt(journalPath)) {
      os::SyncDirectory(exePath);
    } else {
      outcome.reason += "; it could not be removed";
    }
    return outcome;
  };
  const std::optional<bool> owned = os::OwnedByThisUser(journalPath);
  if (owned && !*owned) return refuse("it does not belong to the user the updater runs as");
  std::string text;
  try {
    text = os::ReadRegularFile(journalPath, kMaxInstallJournalBytes);
  } catch (const std::exception& e) {
    return refuse(std::string("it cannot be read as a file of ours: ") + e.what());
  }
  std::string reason;
  std::optional<InstallJournal> journal = ParseJournal(text, reason);
  text = std::string();
  if (!journal) return refuse("it is unreadable: " + reason);
  ReleaseDocument release;
  SignedByPath byPath;
  if (std::string whyNot = WhyNotOurs(exePath, *journal, publicKeyPem, release, byPath); !whyNot.empty()) {
    return refuse(std::move(whyNot));
  }
  // The step is finished, whether or not it had committed: that puts only
  // the signed content of the accepted release in place. Putting old files
  // back would install whatever lies under the names the journal gives
  // them, and nothing shows what the old files held.
  // Every move's new content must be there, staged or already in place;
  // each staged one is copied and checked now, and the copy put in place.
  std::vector<std::u16string> copies(journal->moves.size());
  const auto dropCopies = [&copies] {
    for (const std::u16string& copy : copies) {
      if (!copy.empty()) os::DeleteFileAt(copy);
    }
  };
  for (std::size_t i = 0; i < journal->moves.size(); ++i) {
    const JournalMove& move = journal->moves[i];
    const MovePaths paths = PathsOf(exePath, move);
    const std::uint64_t size = SignedFileOf(byPath, move)->unpackedSize;
    std::string why;
    if (os::FileExists(paths.staged)) {
      std::optional<std::u16string> copy = CopyOwnFileChecked(paths.staged, paths.installed, move.stagedSha256, size, why);
      if (!copy) {
        dropCopies();
        return refuse("the staged file of " + RunLog::Text(move.relativePath) + " cannot be used: " + why);
      }
      copies[i] = std::move(*copy);
      continue;
    }
    const std::optional<std::string> hash = HashOwnFile(paths.installed, size, why);
    if (!hash || *hash != move.stagedSha256) {
      dropCopies();
      return refuse("the new content of " + RunLog::Text(move.relativePath) + " is neither staged nor in place" +
                    (hash ? std::string() : ": " + why));
    }
  }
  SyncFolders(exePath, journal->moves);
  outcome.files = journal->moves.size();
  InstallOutcome done;
  for (std::size_t i = 0; i < journal->moves.size(); ++i) {
    if (copies[i].empty()) continue;
    const JournalMove& move = journal->moves[i];
    const MovePaths paths = PathsOf(exePath, move);
    std::string why;
    const bool moved = (paths.backup.empty() || !os::FileExists(paths.installed) || os::FileExists(paths.backup) ||
                        Move(paths.installed, paths.backup, move.relativePath, &held, why)) &&
                       Move(copies[i], paths.installed, move.relativePath, &held, why);
    if (moved) {
      copies[i].clear();
    } else if (done.failedPath.empty()) {
      done.failedPath = move.relativePath;
      done.reason = "cannot put the new file in place: " + why;
    }
  }
  SyncFolders(exePath, journal->moves);
  if (!done.failedPath.empty()) {
    // The journal stays: the next run starts over from the staged files.
    dropCopies();
    outcome.failedPath = done.failedPath;
    outcome.reason = done.reason;
    return outcome;
  }
  for (const JournalMove& move : journal->moves) os::DeleteFileAt(PathsOf(exePath, move).staged);
  done = Finish(exePath, *journal, journalPath);
  outcome.kind = RecoveryOutcome::Kind::Finished;
  if (!done.ok) {
    outcome.kind = RecoveryOutcome::Kind::Failed;
    outcome.failedPath = done.failedPath;
    outcome.reason = done.reason;
  }
  return outcome;
}

}  // namespace updater
