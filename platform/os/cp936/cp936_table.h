#pragma once
// Code page 936 from the table the system's own conversions give (see
// generate_table.cpp): the build without a Windows ANSI code page converts
// with it, byte for byte as a Simplified Chinese Windows does, best-fit
// characters and the handling of bytes that are no character included.
#include <string>
#include <string_view>

namespace os::detail {

// One byte or byte pair per UTF-16 unit; units the code page lacks become
// their best-fit equivalent or "?".
std::string EncodeCp936(std::u16string_view text);
// A lead byte (0x81..0xFE) takes the next byte with it whatever it is;
// pairs and single bytes that are no character become "?".
std::u16string DecodeCp936(std::string_view bytes);

}  // namespace os::detail
