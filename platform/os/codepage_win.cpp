// The system's own conversions with no flags, so Windows' best-fit mapping
// and default character apply exactly as in every other program.
#include <windows.h>

#include <climits>

#include "platform/os/codepage.h"
#include "platform/os/codepage_internal.h"

namespace os {
namespace {

std::string Encode(UINT codePage, std::u16string_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const auto* units = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(codePage, 0, units, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(codePage, 0, units, length, out.data(), size, nullptr, nullptr);
  return out;
}

std::u16string Decode(UINT codePage, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > INT_MAX) return {};
  const int length = static_cast<int>(bytes.size());
  const int size = MultiByteToWideChar(codePage, 0, bytes.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::u16string out(static_cast<std::size_t>(size), u'\0');
  MultiByteToWideChar(codePage, 0, bytes.data(), length, reinterpret_cast<wchar_t*>(out.data()),
                      size);
  return out;
}

}  // namespace

namespace detail {
std::u16string DecodeCodePage(int codePage, std::string_view bytes) {
  // Some systems (Wine before 9) lack GB18030; its two-byte part is GBK.
  if (codePage == kCodePageGb18030 && !IsValidCodePage(kCodePageGb18030)) codePage = kCodePageGbk;
  return Decode(static_cast<UINT>(codePage), bytes);
}
}  // namespace detail

std::string ToAnsi(std::u16string_view text) { return Encode(CP_ACP, text); }
std::u16string FromAnsi(std::string_view bytes) { return Decode(CP_ACP, bytes); }
std::string ToCodePage936(std::u16string_view text) { return Encode(detail::kCodePageGbk, text); }
std::u16string FromCodePage936(std::string_view bytes) {
  return Decode(detail::kCodePageGbk, bytes);
}

}  // namespace os
