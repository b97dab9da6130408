#pragma once
// The updater replacing its own program. A running program's file cannot be
// replaced (Windows refuses to open it for writing or to rename another file
// over it), so a release's line for it is fetched, checked and staged under
// a sibling temporary name like any file, and the swap happens once this
// process has ended: at exit, after the hand-off, the staged program is
// started with a private argument and the single-instance lock; it waits for
// this process to end, checks that it is itself the staged file, renames
// itself over the old name in one replacing rename, syncs the folder, and
// only then records the line in FilesDB. At every moment a complete program,
// old or new, lies under the name, and FilesDB never names a version that is
// not in place: a kill leaves the old program and the staged copy (removed
// by the next run's clean-up of leftovers, which fetches the line again), or
// the new program with its line unrecorded (fetched and swapped again).
#include <string>
#include <string_view>
#include <vector>

#include "update/run/form_data.h"

namespace updater {

// The private first argument of a swap run.
inline constexpr char16_t kReplaceSelfArgument[] = u"--rer-replace-self";
// How long the new program waits for the old one to end.
inline constexpr int kOldProgramEndMs = 30000;
// How long it tries the rename once the old one ended: Windows may keep the
// ended program's file for a moment.
inline constexpr int kProgramNameFreeMs = 10000;
// The most a program file may hold to be hashed.
inline constexpr std::uint64_t kMaxProgramBytes = 1ull << 30;

// Whether a catalogue line's relative path names the running program's own
// file (top level, compared as the system compares names), which must be
// one of the updater's programs.
bool IsOwnProgramPath(const FormData& data, std::u16string_view relativePath);

// A worker, or a whole release's step, has the running program's new
// version staged (checked and durable): it is made runnable, hashed, and
// becomes the run's pending swap (an earlier one of the run is removed).
// Never throws: the reason it cannot be kept, empty once kept; a file not
// kept is removed.
std::string KeepStagedProgram(FormData& data, const std::u16string& stagedPath, const std::u16string& catalogueLine);

// At exit, after the hand-off: starts the pending swap, if any; logs what
// it did. The process must end soon after: the new program waits for it.
void StartSelfReplacement(const FormData& data);

// Whether the program's arguments (after argument 0) ask for a swap run.
bool IsSelfReplacementRun(const std::vector<std::u16string>& arguments);

// The swap run of the new program: everything it does and why it stopped
// goes to the run log (opened by the caller). `version` is the new
// program's own. Returns the process exit code.
int RunSelfReplacement(const std::vector<std::u16string>& arguments, const std::string& version);

// The swap itself, once the lock is held and the old process has ended:
// `ownPath` (the running new program) must be a sibling temporary in its
// folder holding `sha256`; `lineBytes` (UTF-8) a well-formed catalogue line
// without control characters that names one of the updater's programs at
// the top of that folder. Renames `ownPath` over it, syncs the folder, then
// records the line. Logs each outcome; returns whether the program was
// replaced (recorded or not).
bool SwapIntoPlace(const std::u16string& ownPath, const std::string& sha256, const std::string& lineBytes,
                   const std::string& version);

// Records `catalogueLine` in the installation's FilesDB in place of the
// lines with its key, with an atomic rewrite. The failure's reason, empty
// on success. Only with the single-instance lock held.
std::string RecordProgramLine(const std::u16string& exePath, const std::u16string& catalogueLine);

}  // namespace updater
