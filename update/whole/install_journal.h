#pragma once
// Installing a whole release in one short step that a power cut or a kill
// cannot leave half done: "FilesDB.journal" in the installation folder
// says, durably, what the step is about to do before it does any of it, and
// the next run finishes or undoes it before anything else.
//
//   rer-journal 1
//   move <staged name> <backup name, or "-"> <relative path, UTF-8>
//   ...
//   filesdb <byte count>
//   <FilesDB's whole content once the release is in place>
//   end
//   committed                      (appended once every file is in place)
//
// Why the order is safe: every staged file is durable (content and name)
// before the journal is; the journal is written atomically and made durable
// before the first installed file moves; a move is a rename, so each name
// always holds a whole file. The old files go aside under their backup names
// (phase one) and the staged files take their places (phase two), each
// phase made durable by folder syncs. Only then is "committed" made durable,
// and only after that is FilesDB rewritten with the new records. So:
//   - without "committed", FilesDB still names the old release, and every
//     file can be put back: the next run undoes the moves;
//   - with it, every new file is in place: the next run rewrites FilesDB
//     (again) and removes the backups.
// Each move's state is read off the file system (which of the three names
// exist), so undoing or finishing twice does no harm.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

struct JournalMove {
  // The installed file, relative to the installation folder.
  std::u16string relativePath;
  // Names in the installed file's folder: the new content, and where the
  // old goes (empty: there was no installed file).
  std::u16string stagedName;
  std::u16string backupName;
};

struct InstallJournal {
  std::vector<JournalMove> moves;
  std::string filesDb;
  bool committed = false;
};

inline constexpr std::string_view kJournalCommitted = "committed\n";

std::string FormatJournal(const InstallJournal& journal);
// Strict; nullopt with the reason for anything else. A "committed" line cut
// off as it was appended reads as not committed.
std::optional<InstallJournal> ParseJournal(std::string_view text, std::string& reason);

// Asked when an installed file is held by another program: pauses and
// returns true to try again, false when the wait is spent.
using HeldWait = std::function<bool(const std::u16string& relativePath, const std::string& reason)>;

struct InstallOutcome {
  bool ok = false;
  // The file that failed (empty: the failure is not one file's) and why.
  std::u16string failedPath;
  std::string reason;
};

// The whole install step for `journal` (moves with their staged files in
// place, backupName still empty; filesDb the new FilesDB). On failure
// before "committed", every file already moved is put back, the journal
// removed, and the staged files kept; a failure to put one back leaves the
// journal for the next run. Writes FilesDB and removes the backups and the
// journal on success.
InstallOutcome InstallWhole(const std::u16string& exePath, InstallJournal journal, const HeldWait& held);

struct RecoveryOutcome {
  enum class Kind { Nothing, Undone, Finished, Failed } kind = Kind::Nothing;
  std::size_t files = 0;
  std::u16string failedPath;
  std::string reason;
};

// Run before anything else of a run: brings an installation whose install
// step was interrupted to the whole old or the whole new release.
RecoveryOutcome RecoverInterruptedInstall(const std::u16string& exePath, const HeldWait& held);

}  // namespace updater
