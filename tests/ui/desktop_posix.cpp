/*
 * Provides the X11 side of the window test helpers: host tools are found on PATH and started
 * through the test process runner, and the display counts as available only when xdotool and
 * ImageMagick's import both run. Shared files use the same path locally and on the host, a close
 * request is sent as a WM_DELETE_WINDOW client message through Xlib, and the two Windows-only
 * queries return nullopt.
 */
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "tests/support/process_runner.h"
#include "tests/ui/desktop.h"

namespace ui_test {

namespace {

// Folders are tried in PATH order and the first executable match wins; an unset PATH falls back to
// "/usr/bin:/bin", and an empty path means the tool was not found.
std::filesystem::path FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace

const char* NativeBackend() { return "fltk"; }
const char* KeyForNo() { return "Escape"; }

bool DisplayAvailable() {
  const char* display = std::getenv("DISPLAY");
  // An unset or empty DISPLAY gives false without starting any tool.
  if (display == nullptr || *display == '\0') return false;
  return RunTool({"xdotool", "getdisplaygeometry"}).exitCode == 0 &&
         RunTool({"import", "-version"}).exitCode == 0;
}

ToolResult RunTool(const std::vector<std::string>& arguments, int timeLimitSeconds) {
  const std::filesystem::path program = FindOnPath(arguments.at(0));
  // A tool that is not found gives exit code -1, the same as a timeout.
  if (program.empty()) return {};
  testing_support::ProcessOptions options;
  // The first element names the program and the rest become its arguments; at(0) throws on an
  // empty vector.
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  options.timeLimit = std::chrono::seconds(timeLimitSeconds);
  const auto result = testing_support::RunProcess(program, options);
  return {result.timedOut ? -1 : result.exitCode, result.standardOutput};
}

SharedFile Artifact(const std::string& name) {
  const auto folder = testing_support::BuildDir() / "ui-artifacts";
  std::filesystem::create_directories(folder);
  const auto path = folder / name;
  // The local and host paths are identical here.
  return {path, path.string()};
}

SharedFile HostTemp(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path("/tmp") / name;
  return {path, path.string()};
}

void RequestClose(const std::string& windowId) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  // The window id is read as a decimal X id.
  event.xclient.window = std::strtoul(windowId.c_str(), nullptr, 10);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  // WM_PROTOCOLS with WM_DELETE_WINDOW in the first data word and the time in the second; with
  // NoEventMask the event goes to the client that created the window.
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  // XCloseDisplay also flushes the queued request to the server.
  XCloseDisplay(display);
}

std::optional<bool> AskSessionEnd(const std::function<void()>&) { return std::nullopt; }

std::optional<bool> UpdaterWindowReportedHung() { return std::nullopt; }

}  // namespace ui_test
