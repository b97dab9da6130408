#pragma once
// Shared between the charset table and the per-system code page back ends.
#include <string>
#include <string_view>

namespace os::detail {

inline constexpr int kCodePageGbk = 936;
inline constexpr int kCodePageGb18030 = 54936;

// Decodes bytes of a Windows code page number (936 or 54936); invalid bytes
// become "?".
std::u16string DecodeCodePage(int codePage, std::string_view bytes);

}  // namespace os::detail
