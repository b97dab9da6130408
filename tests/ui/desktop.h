#pragma once
// What the window tests need of the X display they run on: the X tools
// (xdotool, ImageMagick) started on the host, paths both sides understand,
// and the system's own ways of asking a window to close. Under Wine the
// tests are Windows programs, yet the display and the tools are the Linux
// host's; desktop_win.cpp bridges that.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ui_test {

struct ToolResult {
  int exitCode = -1;   // -1: did not end in time
  std::string output;  // standard output
};

// The window back end of this system ("fltk", "win32").
const char* NativeBackend();
// The key that answers No in that back end's Yes/No box: Escape in FLTK's,
// the No button's mnemonic in the Windows one (where Escape does nothing).
const char* KeyForNo();

// Whether X tools can be run against the display named by DISPLAY.
bool DisplayAvailable();

// Runs a host program (found on the host's PATH) with DISPLAY set, and waits
// for it up to the time limit.
ToolResult RunTool(const std::vector<std::string>& arguments, int timeLimitSeconds = 30);

// A file in the artifact folder of the build (build/ui-artifacts), as a path
// for this program and as the host's path, for the tools' arguments.
struct SharedFile {
  std::filesystem::path local;
  std::string host;
};
SharedFile Artifact(const std::string& name);
// A file in the host's /tmp, shared by every build that uses the display.
SharedFile HostTemp(const std::string& name);

// Asks the window to close the way the system does from outside: the window
// manager's WM_DELETE_WINDOW on X, WM_CLOSE on Windows. windowId is the X id.
void RequestClose(const std::string& windowId);

// Windows only: sends WM_QUERYENDSESSION to the updater window from another
// thread, runs `meanwhile` (which answers the close confirmation) and gives
// the window's answer; nullopt where the system asks no such question.
std::optional<bool> AskSessionEnd(const std::function<void()>& meanwhile);

// Windows only: whether the system reports the updater window as hung (not
// answering messages, so marked "Not Responding"); nullopt where there is
// no such report or no updater window.
std::optional<bool> UpdaterWindowReportedHung();

}  // namespace ui_test
