#pragma once
// Relative paths from the server catalogue are outside input: one that would
// reach outside the installation folder is never requested, written or used
// for a folder.
#include <string_view>

namespace updater {

// False when the relative path could reach outside the installation folder
// or name a device: rooted ("\" or "/" first), any ":" (drive letters,
// streams), a component made only of dots and blanks (".." and the forms
// Windows trims to it), or a component Windows takes for a device (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, CLOCK$), with or without an
// extension. "/" counts like "\". The empty path is left to the download's
// own failure.
bool IsSafeRelativePath(std::u16string_view relativePath);

}  // namespace updater
