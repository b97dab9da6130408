#pragma once
#include <string>

namespace updater {

// The program entry shared by both deliverables: single instance, the
// window, its message loop, the end. Always returns 0.
int RunProgram(const std::u16string& targetExeName);

}  // namespace updater
