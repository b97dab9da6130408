#pragma once
// Platform-neutral conversions between UTF-16 (the program's text type) and
// the byte encodings of Unicode. Malformed input becomes U+FFFD; nothing throws.
#include <string>
#include <string_view>

namespace os {

std::u16string Utf8ToUtf16(std::string_view bytes);
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf16LeToUtf16(std::string_view bytes);  // an odd last byte is dropped
std::u16string Utf16BeToUtf16(std::string_view bytes);
std::string Utf16ToUtf16Le(std::u16string_view text);
std::string Utf16ToUtf16Be(std::u16string_view text);
// Each byte one character U+0000..U+00FF.
std::u16string Latin1ToUtf16(std::string_view bytes);

}  // namespace os
