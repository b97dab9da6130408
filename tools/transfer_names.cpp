#include "tools/transfer_names.h"

#include "platform/os/codepage.h"
#include "platform/os/unicode.h"
#include "update/download/http_form_encode.h"

namespace tools {

std::string TransferFileName(std::u16string_view path, Layout layout) {
  // What the server sees after undoing the escapes of the URL: the code page
  // 936 bytes with every blank turned into "+".
  const std::string decoded =
      updater::PercentDecode(updater::HttpFormEncode(os::ToCodePage936(path))) + ".html";
  if (layout == Layout::kLinux) return decoded;
  std::string name = os::Utf16ToUtf8(os::FromCodePage936(decoded));
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  return name;
}

std::string ServerNameKey(std::string_view name, Layout layout) {
  std::string key(name);
  if (layout == Layout::kWindows) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

}  // namespace tools
