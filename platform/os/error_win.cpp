/*
 * Turns Windows error codes into os::Error messages. SystemMessage asks FormatMessageW for the
 * system's text and converts it to UTF-8. ThrowLastError trims that text and appends the numeric
 * code. Sharing, lock, access and mapped-file codes are marked held.
 */
#include <windows.h>

#include "platform/os/error.h"
#include "platform/os/system_message_win.h"
#include "platform/os/unicode.h"

namespace os {

std::string SystemMessage(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string message;
  if (length != 0 && text != nullptr) {
    message.assign(reinterpret_cast<const char16_t*>(text), length);
    // Trailing CR, LF and blanks are cut from the system's text.
    while (!message.empty() &&
           (message.back() == u'\r' || message.back() == u'\n' || message.back() == u' ')) {
      message.pop_back();
    }
  }
  // The buffer FormatMessageW allocated is freed here, even when no length came back.
  if (text != nullptr) LocalFree(text);
  return Utf16ToUtf8(message);
}

void ThrowLastError(const std::string& context) {
  const DWORD code = GetLastError();
  // The code follows the reason in brackets: no full stop before it.
  std::string reason = SystemMessage(code);
  while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' ||
                             reason.back() == ' ' || reason.back() == '.')) {
    reason.pop_back();
  }
  std::string message = context + ": ";
  // With no text, the message is only "context: (error N)", e.g. "context: (error 5)".
  if (!reason.empty()) message += reason + " ";
  message += "(error " + std::to_string(code) + ")";
  const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                    code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE;
  throw Error(message, held);
}

}  // namespace os
