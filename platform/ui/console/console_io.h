#pragma once
// What the console presenter needs of the system: its line output and the
// reaction to interrupts and termination requests.
#include <string_view>

namespace ui::detail {

// Writes one line (UTF-8, a line end added) to standard error at once.
// Nothing happens when there is no standard error to write to.
void WriteErrorLine(std::string_view utf8);

// From now on an interrupt or termination request ends the process at once
// with exit code 0, as the user's Yes in the close confirmation would.
void InstallQuitOnTermination();
// Back to the system's default reaction.
void RemoveQuitOnTermination();

}  // namespace ui::detail
