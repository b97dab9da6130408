/*
 * Runs a program as a child process with the given arguments, environment and working folder,
 * capturing its standard output and error through two anonymous pipes and feeding it NUL as input.
 * The constructor starts the child and a reader thread that polls both pipes into buffers guarded
 * by one mutex, so StandardErrorSoFar can copy error text while the child runs. Wait enforces the
 * time limit fixed at construction and force-ends a child that outlives it. It then stops the
 * reader and caches the result for later calls. The destructor ends a child that is still running
 * before releasing everything.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/os/unicode.h"
#include "tests/support/process_runner.h"

namespace testing_support {
namespace {

// Exit code of every forced end: after Terminate, Wait reports it as the exit code, but when Wait
// itself forced the end on timeout it reports -1 instead.
constexpr UINT kForcedExitCode = 143;

// Only one start at a time, so no child inherits another child's pipe ends.
std::mutex startMutex;

// Goes through UTF-16; wchar_t is 16 bits on Windows, so the code units copy one to one.
std::wstring Wide(std::string_view utf8) {
  const std::u16string text = os::Utf8ToUtf16(utf8);
  return std::wstring(text.begin(), text.end());
}

// The quoting that the C runtime's argument parser undoes.
std::wstring Quote(const std::wstring& argument) {
  // Arguments with no whitespace or quote pass unchanged; an empty one still becomes "" so that it
  // survives as an argument.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    return argument;
  }
  std::wstring quoted = L"\"";
  for (std::size_t i = 0;; ++i) {
    std::size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted.push_back(argument[i]);
  }
  quoted.push_back(L'"');
  return quoted;
}

// Uppercases each character, so names that differ only in case compare equal.
bool LessIgnoringCase(const std::wstring& a, const std::wstring& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](wchar_t x, wchar_t y) {
                                        return std::towupper(x) < std::towupper(y);
                                      });
}

// Merges the inherited environment with `extra`, and an `extra` entry replaces an inherited one
// even when its case differs, because the map compares names without case. It emits name=value
// strings in that case-insensitive order, each ending in NUL, with one more NUL closing the block
// as CREATE_UNICODE_ENVIRONMENT expects.
std::wstring EnvironmentBlock(const std::map<std::string, std::string>& extra) {
  auto less = [](const std::wstring& a, const std::wstring& b) { return LessIgnoringCase(a, b); };
  std::map<std::wstring, std::wstring, decltype(less)> variables(less);
  wchar_t* inherited = GetEnvironmentStringsW();
  for (const wchar_t* entry = inherited; entry != nullptr && *entry != L'\0';
       entry += wcslen(entry) + 1) {
    const std::wstring text = entry;
    // Entries such as "=C:=C:\dir" start with "=": the name ends at the next one.
    const std::size_t equals = text.find(L'=', 1);
    // Entries with no "=" after their first character are dropped.
    if (equals == std::wstring::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  if (inherited != nullptr) FreeEnvironmentStringsW(inherited);
  for (const auto& [name, value] : extra) variables[Wide(name)] = Wide(value);
  std::wstring block;
  for (const auto& [name, value] : variables) {
    block += name + L"=" + value;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// IMAGE_SUBSYSTEM_WINDOWS_CUI in the program file's PE header.
bool IsConsoleProgram(const std::filesystem::path& program) {
  // Any failed read, as for a missing or short file, counts the program as a window program, so
  // Terminate goes straight to TerminateProcess.
  std::ifstream file(program, std::ios::binary);
  char dos[64];
  if (!file.read(dos, sizeof dos)) return false;
  std::uint32_t peOffset;
  // Offset 0x3C of the DOS header holds the file offset of the PE signature.
  std::memcpy(&peOffset, dos + 0x3C, 4);
  // "PE\0\0", the 20-byte file header, then Subsystem at offset 68 of the optional header.
  file.seekg(peOffset + 4 + 20 + 68);
  std::uint16_t subsystem = 0;
  if (!file.read(reinterpret_cast<char*>(&subsystem), 2)) return false;
  return subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

}  // namespace

// State shared between the owner's thread and the reader thread: `output` and `error` are only
// touched under `mutex`, while `finished` and `result` let Wait answer repeat calls without
// waiting again.
struct RunningProcess::Impl {
  HANDLE process = nullptr;
  DWORD processId = 0;
  bool consoleChild = false;
  std::chrono::steady_clock::time_point deadline;
  HANDLE outputRead = nullptr;
  HANDLE errorRead = nullptr;
  std::atomic<bool> stop{false};
  std::thread reader;
  std::mutex mutex;
  std::string output;
  std::string error;
  bool finished = false;
  ProcessResult result;

  // Anonymous pipes cannot be waited on together, and a program the child
  // starts may keep them open after the child has ended: poll instead, and
  // stop once told to.
  void Read() {
    bool outputOpen = true;
    bool errorOpen = true;
    while (outputOpen || errorOpen) {
      // `stop` is read before draining, so the pass that sees it still drains both pipes once more
      // and keeps output written before the stop.
      const bool last = stop.load();
      bool any = false;
      if (outputOpen) outputOpen = Drain(outputRead, output, any);
      if (errorOpen) errorOpen = Drain(errorRead, error, any);
      if (last) break;
      // Sleeps only after a pass that found nothing, so a busy child's output is read without
      // delay.
      if (!any) Sleep(5);
    }
  }

  // Returns false once a peek or read fails, as when every write end has closed, which marks that
  // stream done. It returns true when the pipe is merely empty for now. Each ReadFile takes at
  // most 64 KiB, and appending under `mutex` lets StandardErrorSoFar copy mid-run.
  bool Drain(HANDLE pipe, std::string& into, bool& any) {
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
      if (available == 0) return true;
      std::string buffer(std::min<DWORD>(available, 65536), '\0');
      DWORD got = 0;
      if (!ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
        return false;
      }
      any = true;
      std::lock_guard<std::mutex> lock(mutex);
      into.append(buffer.data(), got);
    }
  }

  // A zero timeout makes this a poll, never a wait.
  bool Ended() { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

  // Does nothing without a joinable thread, so Wait and then the destructor can both call it.
  void StopReader() {
    if (!reader.joinable()) return;
    stop = true;
    reader.join();
  }

  // Each handle is nulled after closing, so a second call closes nothing twice.
  void CloseAll() {
    for (HANDLE* handle : {&process, &outputRead, &errorRead}) {
      if (*handle != nullptr) CloseHandle(*handle);
      *handle = nullptr;
    }
  }
};

RunningProcess::RunningProcess(const std::filesystem::path& program, const ProcessOptions& options)
    : impl_(new Impl) {
  Impl& impl = *impl_;
  // The time limit counts from the start, not from the call to Wait.
  impl.deadline = std::chrono::steady_clock::now() + options.timeLimit;
  impl.consoleChild = IsConsoleProgram(program);

  // The program path is always quoted as a whole; arguments are quoted only as Quote needs.
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  for (const auto& argument : options.arguments) commandLine += L" " + Quote(Wide(argument));
  std::wstring environment = EnvironmentBlock(options.environment);
  const std::wstring folder = options.workingDirectory.wstring();

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outputWrite = nullptr;
  HANDLE errorWrite = nullptr;
  // Held to the end of the constructor, across pipe creation and CreateProcessW, so the
  // inheritable write ends of one start never reach another start's child.
  std::lock_guard<std::mutex> lock(startMutex);
  if (!CreatePipe(&impl.outputRead, &outputWrite, &inheritable, 0) ||
      !CreatePipe(&impl.errorRead, &errorWrite, &inheritable, 0)) {
    impl.CloseAll();
    delete impl_;
    throw std::runtime_error("CreatePipe failed: " + std::to_string(GetLastError()));
  }
  // The read ends are kept out of the child, which inherits only the write ends; otherwise the
  // pipes could not report their end while the child lived.
  SetHandleInformation(impl.outputRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(impl.errorRead, HANDLE_FLAG_INHERIT, 0);
  // With NUL as input, a child that reads its input gets end of file at once.
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, 0, nullptr);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = outputWrite;
  startup.hStdError = errorWrite;
  // The interactive desktop, so a window program shows its window there even
  // when the test runs without one of its own (as under Wine).
  wchar_t desktop[] = L"WinSta0\\Default";
  startup.lpDesktop = desktop;
  PROCESS_INFORMATION info{};
  // Inheritance passes the three standard handles. CREATE_NEW_PROCESS_GROUP gives the child its
  // own group, which Terminate's CTRL_BREAK_EVENT addresses by the child's process ID.
  const BOOL started = CreateProcessW(
      program.wstring().c_str(), commandLine.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, environment.data(),
      folder.empty() ? nullptr : folder.c_str(), &startup, &info);
  // Taken before the CloseHandle calls, which may overwrite it.
  const DWORD startError = GetLastError();
  // With these copies closed, only the child and whatever inherited from it hold the write ends,
  // so each pipe breaks once they have all closed theirs.
  CloseHandle(outputWrite);
  CloseHandle(errorWrite);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    impl.CloseAll();
    delete impl_;
    const std::u8string name = program.u8string();
    throw std::runtime_error("cannot start " + std::string(name.begin(), name.end()) +
                             ": error " + std::to_string(startError));
  }
  // The thread handle has no use here.
  CloseHandle(info.hThread);
  impl.process = info.hProcess;
  impl.processId = info.dwProcessId;
  // The reader holds a reference to Impl, which lives until the destructor has joined the reader.
  impl.reader = std::thread([&impl] { impl.Read(); });
}

RunningProcess::~RunningProcess() {
  // The child is ended and waited for before the reader stops, so the reader's last pass sees
  // everything written.
  if (!impl_->Ended()) {
    TerminateProcess(impl_->process, kForcedExitCode);
    WaitForSingleObject(impl_->process, INFINITE);
  }
  impl_->StopReader();
  impl_->CloseAll();
  delete impl_;
}

void RunningProcess::Terminate() {
  // Asks for the end without waiting for it; Wait or Running observe it.
  if (impl_->Ended()) return;
  // A console program in its own group that shares our console can be asked
  // to end; a window program has no such request short of its windows.
  if (impl_->consoleChild && GetConsoleWindow() != nullptr &&
      GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, impl_->processId)) {
    return;
  }
  // Window programs, and console requests that cannot be sent, fall back to a forced end.
  TerminateProcess(impl_->process, kForcedExitCode);
}

ProcessResult RunningProcess::Wait() {
  Impl& impl = *impl_;
  // A second call returns the cached result at once.
  if (impl.finished) return impl.result;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      impl.deadline - std::chrono::steady_clock::now());
  // A deadline already passed gives 0, a plain check; otherwise the remaining milliseconds, for
  // example 1500.
  const DWORD wait = left.count() <= 0 ? 0 : static_cast<DWORD>(left.count());
  bool timedOut = false;
  // A timeout and a failed wait both lead to a forced end that counts as timed out.
  if (WaitForSingleObject(impl.process, wait) != WAIT_OBJECT_0) {
    TerminateProcess(impl.process, kForcedExitCode);
    WaitForSingleObject(impl.process, INFINITE);
    timedOut = true;
  }
  // Stopped only after the process has ended, so the reader's final drain collects its last
  // output.
  impl.StopReader();
  DWORD code = 0;
  GetExitCodeProcess(impl.process, &code);
  std::lock_guard<std::mutex> lock(impl.mutex);
  impl.result.timedOut = timedOut;
  // On timeout the exit code is -1, whatever the process reported.
  impl.result.exitCode = timedOut ? -1 : static_cast<int>(code);
  impl.result.standardOutput = impl.output;
  impl.result.standardError = impl.error;
  impl.finished = true;
  return impl.result;
}

// A copy taken under the mutex, consistent with whatever the reader has appended so far.
std::string RunningProcess::StandardErrorSoFar() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->error;
}

bool RunningProcess::Running() { return !impl_->Ended(); }

}  // namespace testing_support
