#include <windows.h>

#include <mutex>

#include "platform/os/unicode.h"
#include "platform/ui/console/console_io.h"

namespace ui::detail {

namespace {

// A GUI program has no standard error of its own unless it was started with
// one; started from a console it borrows that console's output.
HANDLE ErrorOutput() {
  static HANDLE output = [] {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return handle;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return INVALID_HANDLE_VALUE;
    return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, 0, nullptr);
  }();
  return output;
}

}  // namespace

void WriteErrorLine(std::string_view utf8) {
  static std::mutex outputLock;
  const std::lock_guard<std::mutex> hold(outputLock);
  HANDLE output = ErrorOutput();
  if (output == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(output, &mode)) {
    // A console shows its own code page for bytes: give it the characters.
    std::u16string text = os::Utf8ToUtf16(utf8);
    text += u"\r\n";
    DWORD written = 0;
    WriteConsoleW(output, reinterpret_cast<const wchar_t*>(text.data()),
                  static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  std::string line(utf8);
  line.push_back('\n');
  const char* data = line.data();
  DWORD left = static_cast<DWORD>(line.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(output, data, left, &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

namespace {

BOOL WINAPI QuitAtOnce(DWORD) {
  TerminateProcess(GetCurrentProcess(), 0);
  return TRUE;
}

}  // namespace

void InstallQuitOnTermination() {
  // Also takes back Ctrl+C from a parent that started us with it ignored.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(QuitAtOnce, TRUE);
}

void RemoveQuitOnTermination() { SetConsoleCtrlHandler(QuitAtOnce, FALSE); }

}  // namespace ui::detail
