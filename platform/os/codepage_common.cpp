// The charset names of HTTP bodies. Everything here but the Chinese code
// pages is system-independent.
#include <algorithm>
#include <array>

#include "platform/os/codepage.h"
#include "platform/os/codepage_internal.h"
#include "platform/os/unicode.h"

namespace os {
namespace {

// Only A-Z are lowered, so other bytes, including non-ASCII ones, stay as they are and the match
// never depends on a locale.
std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// An exact, case-sensitive search, so callers pass the name already lowered to match the
// lower-case tables.
template <std::size_t N>
bool OneOf(const std::string& name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

constexpr std::array<std::string_view, 2> kUtf8 = {"utf-8", "utf8"};
constexpr std::array<std::string_view, 10> kLatin1 = {
    "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "latin1",
    "latin-1",    "l1",        "iso-ir-100", "cp819",           "csisolatin1"};
constexpr std::array<std::string_view, 9> kAscii = {
    "us-ascii", "ascii", "us", "iso646-us", "ansi_x3.4-1968",
    "iso-ir-6", "cp367", "ibm367", "csascii"};
constexpr std::array<std::string_view, 9> kGbk = {
    "gbk", "gb2312", "cp936", "ms936", "windows-936", "x-gbk", "csgb2312", "euc-cn", "gb_2312-80"};
constexpr std::array<std::string_view, 1> kGb18030 = {"gb18030"};

// A leading FF FE selects little-endian and FE FF big-endian, and the mark is dropped; with no
// mark, or fewer than two bytes, everything is read as big-endian. Example: bytes FF FE 41 00 give
// "A", while 00 41 alone gives "A" too.
std::u16string DecodeUtf16WithMark(std::string_view bytes) {
  if (bytes.size() >= 2) {
    auto first = static_cast<unsigned char>(bytes[0]);
    auto second = static_cast<unsigned char>(bytes[1]);
    if (first == 0xFF && second == 0xFE) return Utf16LeToUtf16(bytes.substr(2));
    if (first == 0xFE && second == 0xFF) return Utf16BeToUtf16(bytes.substr(2));
  }
  return Utf16BeToUtf16(bytes);
}

// One unit per byte, so the output is as long as the input: bytes below 0x80 are kept and all
// others become "?". Example: 41 E9 gives "A?".
std::u16string DecodeAscii(std::string_view bytes) {
  std::u16string out(bytes.size(), u'?');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte < 0x80) out[i] = byte;
  }
  return out;
}

}  // namespace

// The name is only lowered, not trimmed or split, so "UTF-8" and "Utf8" match but " utf-8" or
// "utf-8; x" give nullopt. Every GBK alias, gb2312 included, decodes through code page 936.
std::optional<std::u16string> DecodeCharset(std::string_view charset, std::string_view bytes) {
  const std::string name = LowerAscii(charset);
  if (OneOf(name, kUtf8)) return Utf8ToUtf16(bytes);
  if (OneOf(name, kLatin1)) return Latin1ToUtf16(bytes);
  if (OneOf(name, kAscii)) return DecodeAscii(bytes);
  if (OneOf(name, kGbk)) return detail::DecodeCodePage(detail::kCodePageGbk, bytes);
  if (OneOf(name, kGb18030)) return detail::DecodeCodePage(detail::kCodePageGb18030, bytes);
  // Only "utf-16" looks for a byte order mark; the -le and -be names treat every byte as content.
  if (name == "utf-16") return DecodeUtf16WithMark(bytes);
  if (name == "utf-16le") return Utf16LeToUtf16(bytes);
  if (name == "utf-16be") return Utf16BeToUtf16(bytes);
  return std::nullopt;
}

std::u16string AnsiRoundTrip(std::u16string_view text) { return FromAnsi(ToAnsi(text)); }

// A character replaced on the way out, by a best-fit equivalent or "?", no longer compares equal
// and makes this false, while a "?" in the text itself survives.
bool RepresentableIn936(std::u16string_view text) {
  return FromCodePage936(ToCodePage936(text)) == text;
}

}  // namespace os
