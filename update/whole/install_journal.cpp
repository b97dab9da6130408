#include "update/whole/install_journal.h"

#include <set>

#include "platform/os/files.h"
#include "platform/os/unicode.h"
#include "update/log/run_log.h"
#include "update/records/line_fields.h"
#include "update/records/path_guard.h"
#include "update/run/installation.h"

namespace updater {
namespace {

constexpr std::string_view kHeader = "rer-journal 1\n";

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
  if (installed && staged) return true;  // nothing of this file moved
  if (installed && (backup || paths.backup.empty()) && !staged) {
    // The new file is in place: back under its staged name, for the next run.
    if (!Move(paths.installed, paths.staged, move.relativePath, &held, reason)) return false;
    installed = false;
  }
  if (backup && !installed) return Move(paths.backup, paths.installed, move.relativePath, nullptr, reason);
  return true;
}

// Completes one file's moves after "committed": normally all done already.
bool FinishMove(const std::u16string& exePath, const JournalMove& move, std::string& reason) {
  const MovePaths paths = PathsOf(exePath, move);
  if (!os::FileExists(paths.staged)) return true;
  if (!paths.backup.empty() && os::FileExists(paths.installed) && !os::FileExists(paths.backup) &&
      !Move(paths.installed, paths.backup, move.relativePath, nullptr, reason)) {
    return false;
  }
  return Move(paths.staged, paths.installed, move.relativePath, nullptr, reason);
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

}  // namespace

std::string FormatJournal(const InstallJournal& journal) {
  std::string text(kHeader);
  for (const JournalMove& move : journal.moves) {
    text += "move " + os::Utf16ToUtf8(move.stagedName) + " " +
            (move.backupName.empty() ? std::string("-") : os::Utf16ToUtf8(move.backupName)) + " " +
            os::Utf16ToUtf8(move.relativePath) + "\n";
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
    reason = "not an install journal";
    return std::nullopt;
  }
  text.remove_prefix(kHeader.size());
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
    const std::string_view backup = TakeField(rest);
    move.stagedName = os::Utf8ToUtf16(staged);
    if (backup != "-") move.backupName = os::Utf8ToUtf16(backup);
    move.relativePath = os::Utf8ToUtf16(rest);
    // Only names the updater makes, beside paths inside the installation.
    if (keyword != "move" || !os::IsSiblingTemporaryName(move.stagedName) ||
        (backup != "-" && !os::IsSiblingTemporaryName(move.backupName)) || move.relativePath.empty() ||
        !IsSafeRelativePath(move.relativePath)) {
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

RecoveryOutcome RecoverInterruptedInstall(const std::u16string& exePath, const HeldWait& held) {
  RecoveryOutcome outcome;
  const std::u16string journalPath = LocalPath(exePath, names::kInstallJournal);
  if (!os::FileExists(journalPath)) return outcome;
  outcome.kind = RecoveryOutcome::Kind::Failed;
  std::string text;
  try {
    text = os::ReadFileDenyWrite(journalPath);
  } catch (const std::exception& e) {
    outcome.failedPath = names::kInstallJournal;
    outcome.reason = std::string("the install journal cannot be read: ") + e.what();
    return outcome;
  }
  std::string reason;
  const std::optional<InstallJournal> journal = ParseJournal(text, reason);
  if (!journal) {
    outcome.failedPath = names::kInstallJournal;
    outcome.reason = "the install journal is unreadable: " + reason;
    return outcome;
  }
  outcome.files = journal->moves.size();
  InstallOutcome done;
  if (journal->committed) {
    for (const JournalMove& move : journal->moves) {
      if (!FinishMove(exePath, move, reason) && done.failedPath.empty()) {
        done.failedPath = move.relativePath;
        done.reason = "cannot put the new file in place: " + reason;
      }
    }
    SyncFolders(exePath, journal->moves);
    if (done.failedPath.empty()) done = Finish(exePath, *journal, journalPath);
    outcome.kind = RecoveryOutcome::Kind::Finished;
  } else {
    done = UndoAll(exePath, *journal, journalPath, held);
    outcome.kind = RecoveryOutcome::Kind::Undone;
  }
  if (!done.ok) {
    outcome.kind = RecoveryOutcome::Kind::Failed;
    outcome.failedPath = done.failedPath;
    outcome.reason = done.reason;
  }
  return outcome;
}

}  // namespace updater
