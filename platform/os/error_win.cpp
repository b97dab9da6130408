#include <windows.h>

#include "platform/os/error.h"
#include "platform/os/unicode.h"

namespace os {

void ThrowLastError(const std::string& context) {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string reason;
  if (length != 0 && text != nullptr) {
    reason.assign(reinterpret_cast<const char16_t*>(text), length);
    while (!reason.empty() && (reason.back() == u'\r' || reason.back() == u'\n' ||
                               reason.back() == u' ' || reason.back() == u'.')) {
      reason.pop_back();
    }
  }
  if (text != nullptr) LocalFree(text);
  std::string message = context + ": ";
  if (!reason.empty()) message += Utf16ToUtf8(reason) + " ";
  message += "(error " + std::to_string(code) + ")";
  const bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
                    code == ERROR_ACCESS_DENIED || code == ERROR_USER_MAPPED_FILE;
  throw Error(message, held);
}

}  // namespace os
