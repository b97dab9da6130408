// Under Wine the installation folder is a unix folder: a FIFO or a unix
// symbolic link in it is planted by the unix tools themselves, which Wine
// starts like any program (a file that is no Windows program runs as a unix
// one). On Windows itself there are no FIFOs nor devices to link to.
#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/planted_files.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace testing_support {
namespace {

using UnixFileName = char*(__cdecl*)(const wchar_t*);

// Wine's own export that names the unix file of a Windows path; absent on Windows.
UnixFileName WineUnixFileName() {
  return reinterpret_cast<UnixFileName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::optional<std::string> UnixPath(const std::filesystem::path& path, std::string& unix) {
  const UnixFileName unixFileName = WineUnixFileName();
  if (unixFileName == nullptr) return std::string("not under Wine");
  char* name = unixFileName(path.wstring().c_str());
  if (name == nullptr) return "no unix name for " + path.string();
  unix = name;
  HeapFree(GetProcessHeap(), 0, name);
  return std::nullopt;
}

// Runs a unix shell command line (no double quotes in it; the temporary
// folders have no blanks) through wine_unix_command. Wine gives no handle of
// a unix process to wait for, so the command leaves its output and exit
// status in a file, moved into place once complete, and that file is waited
// for.
std::optional<std::string> RunUnixCommand(const std::string& command) {
  TempDir scratch;
  std::string unixScratch;
  if (auto cannot = UnixPath(scratch.path(), unixScratch)) return cannot;
  const std::string script = "{ " + command + "; } > " + unixScratch + "/out 2>&1; echo $? >> " + unixScratch +
                             "/out; mv " + unixScratch + "/out " + unixScratch + "/done";
  ProcessOptions options;
  options.arguments = {script};
  const ProcessResult started = RunProcess(BuildProgram("wine_unix_command"), options);
  if (started.exitCode != 0) return "cannot start the unix shell: exit code " + std::to_string(started.exitCode);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(scratch / "done")) {
    if (std::chrono::steady_clock::now() >= deadline) return "the unix command did not end: " + command;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string output = ReadBytes(scratch / "done");
  while (!output.empty() && output.back() == '\n') output.pop_back();
  const std::size_t last = output.find_last_of('\n');
  const std::string status = last == std::string::npos ? output : output.substr(last + 1);
  if (status == "0") return std::nullopt;
  return command + ": " + output;
}

const char kNoWine[] = "Windows itself has no FIFO in a folder nor a device file to link to";

}  // namespace

std::optional<std::string> PlantFifo(const std::filesystem::path& at) {
  std::string unix;
  if (UnixPath(at, unix)) return std::string(kNoWine);
  return RunUnixCommand("mkfifo " + unix);
}

std::optional<std::string> PlantSymlink(const std::filesystem::path& at, const std::filesystem::path& target) {
  std::string unixAt;
  std::string unixTarget;
  if (UnixPath(at, unixAt) || UnixPath(target, unixTarget)) {
    // Windows: a symbolic link of its own, where the account may make one.
    if (CreateSymbolicLinkW(at.wstring().c_str(), target.wstring().c_str(),
                            SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
      return std::nullopt;
    }
    return "CreateSymbolicLinkW: error " + std::to_string(GetLastError());
  }
  return RunUnixCommand("ln -s " + unixTarget + " " + unixAt);
}

std::optional<std::string> PlantEndlessDeviceLink(const std::filesystem::path& at) {
  std::string unix;
  if (UnixPath(at, unix)) return std::string(kNoWine);
  return RunUnixCommand("ln -s /dev/zero " + unix);
}

void RemovePlanted(const std::filesystem::path& at) {
  std::error_code error;
  std::filesystem::remove(at, error);
  // Wine sees no dangling link, and cannot delete a FIFO or a link to a
  // device: the unix tool can.
  std::string unix;
  if (!UnixPath(at, unix)) RunUnixCommand("rm -f " + unix);
}

std::optional<std::string> FifoOrDeviceCannotBeReplaced() {
  if (WineUnixFileName() == nullptr) return std::nullopt;
  return std::string(
      "Wine can neither delete a FIFO or a link to a device nor rename a file over one (error 87): "
      "the updater cannot put its own file in its place");
}

std::optional<std::string> DeletingALinkDeletesItsTarget() {
  if (WineUnixFileName() == nullptr) return std::nullopt;
  // Measured with Wine 8: DeleteFileW on a unix link removed the file it led
  // to and left the link. Windows removes a symbolic link itself.
  return std::string(
      "Wine's DeleteFileW removes the file a unix symbolic link leads to, not the link "
      "(Windows removes the link itself)");
}

std::optional<std::string> LinkToAFileLooksLikeTheFile() {
  if (WineUnixFileName() == nullptr) return std::nullopt;
  return std::string(
      "Wine follows a unix symbolic link itself: its programs see the file it leads to, no reparse point");
}

}  // namespace testing_support
