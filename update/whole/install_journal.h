#pragma once
// Installing a whole release in one short step that a power cut or a kill
// cannot leave half done: "FilesDB.journal" in the installation folder
// says, durably, what the step is about to do before it does any of it, and
// the next run finishes or undoes it before anything else.
//
//   rer-journal 2
//   release <byte count>
//   <the verified release document, whole>
//   move <staged name> <its SHA-256> <backup name, or "-"> <the old file's SHA-256, or "-"> <relative path, UTF-8>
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
// and only after that is FilesDB rewritten with the new records. When the
// step fails in the run that writes it (a file held for good), it puts the
// old files back itself and removes the journal. A journal found by a later
// run means the step was stopped (a power cut, a kill): that run finishes
// it, committed or not, since every new file is staged or in place from the
// journal on; it never puts old files back, as nothing shows what they held
// (see below). Each move's state is read off the file system (which names
// exist), so finishing twice does no harm.
//
// Why a journal is believed: others may create files in the installation
// folder, so a journal found there may have been planted. Before anything
// moves, the next run checks that it is its own:
//   - on POSIX, the journal belongs to the user the updater runs as;
//   - its release document verifies with the installation's key and is the
//     release this installation accepted last (its sequence is FilesDB.seq's),
//     so it can only name a release the publisher signed and the updater took;
//   - every move installs a file of that release, with the unpacked SHA-256
//     the publisher signed, and none of the updater's own files (program,
//     settings, key, FilesDB and its companions, the log);
//   - every FilesDB line is a line of that release that a move installs, or
//     one the current FilesDB already holds as current;
//   - every move's new content is there: staged, or already in place with
//     the signed hash.
// A journal that fails any check is removed unread and moves nothing: a run
// then sees the installation as it is, and fetches what is missing or old.
// What is put in place is never a file found in the folder but a copy this
// run makes of the staged file and checks against the signed hash as it
// copies: whoever created a file could still write to it once installed.
// So whoever wrote a journal, finishing it installs only the signed content
// of the release the installation accepted.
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
  // Lower-case hex SHA-256 of the staged content (the signed one) and of the
  // old file (empty with backupName).
  std::string stagedSha256;
  std::string backupSha256;
};

struct InstallJournal {
  // The release document the step installs, as verified.
  std::string releaseDocument;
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

// The whole install step for `journal` (its release document; moves with
// their staged files in place and their signed hashes, backupName still
// empty; filesDb the new FilesDB). The old files' hashes are taken here. On failure
// before "committed", every file already moved is put back, the journal
// removed, and the staged files kept; a failure to put one back leaves the
// journal for the next run. Writes FilesDB and removes the backups and the
// journal on success.
InstallOutcome InstallWhole(const std::u16string& exePath, InstallJournal journal, const HeldWait& held);

struct RecoveryOutcome {
  // Refused: the journal was not shown to be the updater's own; it is
  // removed and nothing moved.
  enum class Kind { Nothing, Undone, Finished, Failed, Refused } kind = Kind::Nothing;
  std::size_t files = 0;
  std::u16string failedPath;
  std::string reason;
};

// Run before anything else of a run: brings an installation whose install
// step was interrupted to the whole new release, once the journal proved
// its own (see above) against `publicKeyPem`, the key the installation's
// releases are signed with (none: no journal is believed).
RecoveryOutcome RecoverInterruptedInstall(const std::u16string& exePath, std::string_view publicKeyPem,
                                          const HeldWait& held);

}  // namespace updater
