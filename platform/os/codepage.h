#pragma once
// The ANSI code page: the system's (CP_ACP) on Windows, code page 936 (GBK)
// elsewhere. One conversion serves the ANSI round trip, the default load
// encoding of text lists and their save encoding.
#include <optional>
#include <string>
#include <string_view>

namespace os {

// A character the code page cannot represent becomes its closest equivalent or "?".
std::string ToAnsi(std::u16string_view text);
// Bytes that are no valid character of the code page become "?".
std::u16string FromAnsi(std::string_view bytes);
// Converts to the ANSI code page and straight back.
std::u16string AnsiRoundTrip(std::u16string_view text);

// Code page 936 whatever the system's code page is (server-side tools, tests).
std::string ToCodePage936(std::u16string_view text);
std::u16string FromCodePage936(std::string_view bytes);
// True when every character of the text survives code page 936 unchanged.
bool RepresentableIn936(std::u16string_view text);

// Decodes bytes by an IANA charset name (case-insensitive): at least UTF-8,
// ISO-8859-1, US-ASCII, GBK, GB2312, GB18030, UTF-16, UTF-16LE, UTF-16BE.
// nullopt for a charset this layer does not know.
std::optional<std::u16string> DecodeCharset(std::string_view charset, std::string_view bytes);

}  // namespace os
