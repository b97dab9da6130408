#pragma once
// Checks a recorded run of the updater (the output of `strace -f`) against
// the rule a power cut enforces: the file system keeps only what was synced.
//
//   - Data written to a file counts as durable only once a sync of that file
//     (fsync or fdatasync on any descriptor of it) has started after the
//     write ended and has ended itself; a file opened with O_SYNC or O_DSYNC
//     has its writes durable when they end.
//   - A created, renamed or removed name (open with O_CREAT, mkdir, rename,
//     link, unlink, rmdir) counts as durable only once a sync of its folder
//     has started after the call ended and has ended itself.
//   - syncfs and sync make everything that ended before they started durable.
//   - A record of the catalogue may reach the disk as soon as the call that
//     puts it under the catalogue's name starts (the write to the catalogue
//     itself, or the rename of a rewritten catalogue onto its name): the
//     system may write it back at any moment from then on.
//
// From that it checks, for files inside the installation folder:
//   1. every rename onto a name there (an installed file, the catalogue) comes
//      after everything written to the renamed file is durable;
//   2. every record of a file in the catalogue (a line "path|stamp") starts
//      after that file is durable: its name (the rename that put it in place,
//      or its creation), everything written to it in this run, and every
//      folder on its path that this run created.
// A line that the catalogue already held before the run, and whose file this
// run did not write, is carried over and not checked. Names beginning with an
// ignored prefix (the run log) are not checked.
//
// The install step of a whole release: the journal (a file this run puts
// under the journal's name in the installation folder, "rer-journal 2", its
// release document and its "move <staged> <hash> <backup|-> <hash|-> <path>"
// lines) names, for each file, its
// installed name, the staged file that replaces it and the backup the old
// file goes to. From the call that gives the journal its name until its
// removal:
//   3. that call starts after every staged file the journal names is
//      durable: everything this run wrote to it, and its name; and no move's
//      installed or backup name was renamed since the last journal went;
//   4. every rename from or onto a move's installed, staged or backup name
//      starts after the journal is durable: its content and its name;
//   5. the write that appends "committed\n" to the journal starts after every
//      such rename is durable (both names);
//   6. every call that puts records in the catalogue finds the journal
//      ending in "committed\n", and starts after that is durable;
//   7. the journal's removal starts after every such rename is durable and,
//      once it says "committed", after the catalogue has taken records
//      (rule 6) and that is durable.
// A journal this run did not write (one an interrupted run left) is not
// checked: what it says is not in the recording.
//
// The updater replacing its own program (a rename onto one of the program
// names at the top of the installation folder, by the new program once the
// old one has ended; the same recording when strace follows the old run into
// it):
//   8. the swap starts after the staged program's content is durable (as 1),
//      and every record of a program in the catalogue starts after a swap of
//      this run onto its name is durable; a program's line that the
//      catalogue did not hold before the run, recorded while no swap has put
//      a new program under its name, is a violation of its own.
//
// The order of events is the order of strace's lines: a call that strace
// splits into "<unfinished ...>" and "<... resumed>" starts at the first line
// and ends at the second. Descriptors are followed per process (threads share
// them, a forked child gets a copy, exec closes the close-on-exec ones),
// including openat relative to folder descriptors, dup, dup2, dup3, fcntl
// F_DUPFD and close_range. A sync through a descriptor the checker cannot
// follow counts for nothing.
#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// The system calls to record: `strace -f -e trace=<this>`.
extern const char* const kDurabilityTraceCalls;

struct DurabilityRules {
  // Absolute, "/"-separated, without a trailing "/" (as the kernel sees it).
  std::string installFolder;
  // The working folder of the first process (for relative paths).
  std::string workingDirectory;
  std::string catalogueName = "FilesDB";
  std::string journalName = "FilesDB.journal";
  // Names (the last part of a path) with one of these prefixes are not checked.
  std::vector<std::string> ignoredPrefixes = {"AutoUpdate.log"};
  // The updater's programs (rule 8), in the installation folder itself.
  std::set<std::string> programNames = {"client-updater", "client-updater.exe", "pos-updater", "pos-updater.exe"};
  // Catalogue lines, as stored (without CR LF), that it held before the run.
  std::set<std::string> linesBefore;
  // The relative path of a catalogue line's path part as the file system
  // names it ("\" separated, code page 936 -> "/" separated UTF-8).
  std::function<std::string(std::string_view)> pathOfRecord;
};

struct DurabilityReport {
  // Each names the offending calls by their line in the trace.
  std::vector<std::string> violations;
  // Lines (as stored) whose records were checked against their files.
  std::set<std::string> checkedRecords;
  // How much the check saw, so that a test can tell it was not vacuous.
  std::size_t calls = 0;
  std::size_t syncs = 0;
  std::size_t renamesChecked = 0;
  std::size_t newFolderObligations = 0;
  // The install step: journals written, staged files checked before them
  // (rule 3), moves checked after them (4), commits (5), catalogue updates
  // after a commit (6), journal removals (7).
  std::size_t journals = 0;
  std::size_t stagedFilesChecked = 0;
  std::size_t movesChecked = 0;
  std::size_t commitsChecked = 0;
  std::size_t catalogueUpdatesAfterCommit = 0;
  std::size_t journalRemovalsChecked = 0;
  // Rule 8: swaps of a program onto its name, and records of a program
  // checked against a swap.
  std::size_t programSwapsChecked = 0;
  std::size_t programRecordsChecked = 0;
};

DurabilityReport CheckDurabilityOrder(std::string_view straceLog, const DurabilityRules& rules);

// The default for DurabilityRules::pathOfRecord.
std::string PathOfCode936Record(std::string_view path);

}  // namespace testing_support
