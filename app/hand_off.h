#pragma once
// The hand-off at exit: restart the target application with the updater's
// own first four arguments, then run the batch file.
#include <array>
#include <string>

namespace updater {

// target path + " " + arguments 1..4, each separated by one blank, unquoted.
std::u16string ForwardedCommandLine(const std::u16string& exePath, const std::u16string& targetExeName,
                                    const std::array<std::u16string, 4>& arguments);

// Runs in FormDestroy, on the window's thread.
void HandOff(const std::u16string& exePath, const std::u16string& targetExeName);

}  // namespace updater
