/*
 * Windows back end for the process helpers. The system keeps the command line, so arguments are
 * parsed from it on each request. Programs start through WinExec with an ANSI command line, and
 * the counter comes from QueryPerformanceCounter.
 */
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "platform/os/codepage.h"
#include "platform/os/process.h"

namespace os {

// Windows keeps its own command line; nothing to remember.
void SetProgramArguments(int, char**) {}

std::u16string ExecutablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    // A length equal to the buffer size means the path was cut. The buffer then doubles from
    // MAX_PATH and the call repeats, until the length is smaller than the buffer.
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), buffer.size());
}

std::optional<std::u16string> RawCommandLine() {
  return std::u16string(reinterpret_cast<const char16_t*>(GetCommandLineW()));
}

std::vector<std::u16string> ProgramArguments() {
  std::vector<std::u16string> result;
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return result;
  // Starts at 1 to skip the program name, matching the POSIX back end's arguments after argument
  // 0.
  for (int i = 1; i < count; ++i) {
    result.emplace_back(reinterpret_cast<const char16_t*>(arguments[i]));
  }
  // The array is freed once its strings have been copied into result. Nothing returned points into
  // it.
  LocalFree(arguments);
  return result;
}

std::string StartCommandLine(std::u16string_view commandLine) {
  const UINT result = WinExec(ToAnsi(commandLine).c_str(), SW_HIDE);
  // WinExec signals success with any value above 31; 0 and smaller values are errors.
  if (result > 31) return std::string();
  switch (result) {
    case 0: return "WinExec: out of memory or resources";
    case ERROR_FILE_NOT_FOUND: return "WinExec: the file was not found (error 2)";
    case ERROR_PATH_NOT_FOUND: return "WinExec: the path was not found (error 3)";
    case ERROR_BAD_FORMAT: return "WinExec: not a valid program (error 11)";
    default: return "WinExec: error " + std::to_string(result);
  }
}

void EndProcessNow(int exitCode) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  // Only reached should terminating ourselves be refused.
  ExitProcess(static_cast<UINT>(exitCode));
}

std::uint32_t HighResolutionCounterLow32() {
  LARGE_INTEGER counter;
  // If the counter cannot be read, the result falls back to GetTickCount, which counts in
  // milliseconds, a different unit from the performance counter's ticks.
  if (QueryPerformanceCounter(&counter)) return static_cast<std::uint32_t>(counter.QuadPart);
  return GetTickCount();
}

void SleepMilliseconds(int milliseconds) {
  if (milliseconds > 0) Sleep(static_cast<DWORD>(milliseconds));
}

}  // namespace os
