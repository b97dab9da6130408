// Under Wine a Windows program can start a Linux program (CreateProcess of an
// ELF file) but sees neither its exit code nor its output: the tools run from
// a small shell script that leaves both in files, which this side waits for.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/os/unicode.h"
#include "platform/ui/toolkit.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"
#include "tests/ui/desktop.h"

namespace ui_test {

namespace {

// The host's /bin/sh, reached through drive Z:.
constexpr wchar_t kHostShell[] = L"Z:\\bin\\sh";

// Wine shows the host's "/" as drive Z:.
SharedFile FromHost(const std::string& hostPath) {
  // For example "/tmp/a" becomes "Z:\tmp\a".
  std::string local = "Z:" + hostPath;
  for (char& c : local) {
    if (c == '/') c = '\\';
  }
  return {testing_support::PathFromUtf8(local), hostPath};
}

std::string HostPathOf(const std::filesystem::path& local) {
  std::string text = os::Utf16ToUtf8(local.u16string());
  // The reverse of FromHost: a leading Z: in either case is dropped and backslashes become
  // slashes.
  if (text.size() >= 2 && (text[0] == 'Z' || text[0] == 'z') && text[1] == ':') text.erase(0, 2);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    if (c == '\'') quoted += "'\\''";
    else quoted.push_back(c);
  }
  return quoted + "'";
}

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

HWND UpdaterWindow() {
  // Matched by window class and caption; nullptr when no such window exists.
  return FindWindowW(L"TForm1", reinterpret_cast<const wchar_t*>(ui::look::kCaption));
}

}  // namespace

const char* NativeBackend() { return "win32"; }
const char* KeyForNo() { return "n"; }

bool DisplayAvailable() {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return false;
  // Without the host shell visible through Z:, no tool can be run.
  if (GetFileAttributesW(kHostShell) == INVALID_FILE_ATTRIBUTES) return false;
  return RunTool({"xdotool", "getdisplaygeometry"}).exitCode == 0 &&
         RunTool({"import", "-version"}).exitCode == 0;
}

ToolResult RunTool(const std::vector<std::string>& arguments, int timeLimitSeconds) {
  // Process id plus counter gives each call its own file names, even when calls and processes
  // overlap in the shared folder.
  static std::atomic<int> counter{0};
  const std::string stem = "tool-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(counter.fetch_add(1));
  const SharedFile script = Artifact(stem + ".sh");
  const SharedFile output = Artifact(stem + ".out");
  const SharedFile status = Artifact(stem + ".rc");
  {
    const char* display = std::getenv("DISPLAY");
    std::ofstream out(script.local, std::ios::binary);
    out << "export DISPLAY=" << ShellQuote(display != nullptr ? display : "") << "\n";
    for (const auto& argument : arguments) out << ShellQuote(argument) << ' ';
    out << "> " << ShellQuote(output.host) << " 2>/dev/null\n";
    // The status goes to a .tmp file and is then renamed, so the .rc file this side waits for
    // appears only with its content written; $? is the tool's status because the echo runs
    // straight after it.
    out << "echo $? > " << ShellQuote(status.host + ".tmp") << " && mv "
        << ShellQuote(status.host + ".tmp") << ' ' << ShellQuote(status.host) << "\n";
  }
  std::wstring commandLine = std::wstring(kHostShell) + L" ";
  const std::u16string hostScript = os::Utf8ToUtf16(script.host);
  commandLine.append(hostScript.begin(), hostScript.end());

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started{};
  ToolResult result;
  if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                     &startup, &started)) {
    CloseHandle(started.hThread);
    // Both handles close at once: the Linux process's exit is invisible from here, so completion
    // is judged by the status file.
    CloseHandle(started.hProcess);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(timeLimitSeconds);
    // Polls every 20 ms until the status file appears or the time limit passes.
    while (!std::filesystem::exists(status.local) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // On a timeout exitCode stays -1 and the output stays empty.
    if (std::filesystem::exists(status.local)) {
      result.exitCode = std::atoi(ReadWhole(status.local).c_str());
      result.output = ReadWhole(output.local);
    }
  }
  std::error_code ignored;
  // The files are removed even when the process did not start; removal errors are ignored.
  for (const auto* file : {&script, &output, &status}) std::filesystem::remove(file->local, ignored);
  return result;
}

SharedFile Artifact(const std::string& name) {
  const auto folder = testing_support::BuildDir() / "ui-artifacts";
  std::filesystem::create_directories(folder);
  const auto path = folder / testing_support::PathFromUtf8(name);
  return {path, HostPathOf(path)};
}

SharedFile HostTemp(const std::string& name) { return FromHost("/tmp/" + name); }

void RequestClose(const std::string&) {
  // The window id is not used; the updater window is found by class and caption, and nothing
  // happens when it is absent.
  if (HWND window = UpdaterWindow()) PostMessageW(window, WM_CLOSE, 0, 0);
}

std::optional<bool> AskSessionEnd(const std::function<void()>& meanwhile) {
  HWND window = UpdaterWindow();
  if (window == nullptr) return std::nullopt;
  DWORD_PTR answer = 0;
  // SendMessageTimeout blocks until the window's handler returns, and that handler asks the
  // confirmation, so the send runs on another thread while `meanwhile` answers.
  std::thread asker([&] {
    SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 120000, &answer);
  });
  meanwhile();
  asker.join();
  // After a timeout or failure `answer` stays 0, which reads as false.
  return answer != 0;
}

std::optional<bool> UpdaterWindowReportedHung() {
  HWND window = UpdaterWindow();
  if (window == nullptr) return std::nullopt;
  return IsHungAppWindow(window) != FALSE;
}

}  // namespace ui_test
