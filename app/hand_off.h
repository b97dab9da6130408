#pragma once
// The hand-off at exit: restart the target application with the updater's
// own first four arguments, then run the batch file.
#include <array>
#include <string>

namespace updater {

// target path + " " + arguments 1..4, each separated by one blank, unquoted.
std::u16string ForwardedCommandLine(const std::u16string& exePath, const std::u16string& targetExeName,
                                    const std::array<std::u16string, 4>& arguments);

// The updater's own arguments 1 to 4 as the target application gets them.
std::array<std::u16string, 4> ForwardedArguments();

// Once the window is gone, on the program's main thread: starts the target
// application (when its file is there) and the batch file, without waiting,
// and logs each start or why it failed.
void HandOff(const std::u16string& exePath, const std::u16string& targetExeName);

}  // namespace updater
