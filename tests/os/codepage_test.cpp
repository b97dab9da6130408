#include "platform/os/codepage.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace {

// A text and its bytes in code page 936: the installation paths of a
// Simplified Chinese Windows, and texts that lose characters on the way.
struct TextCase {
  const char* name;
  std::u16string text;
  std::string bytes;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TextCase& c, std::ostream* out) { *out << c.name; }

class CodePage936 : public ::testing::TestWithParam<TextCase> {};

TEST_P(CodePage936, RoundTripsRepresentableText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(os::ToCodePage936(c.text), c.bytes);
  EXPECT_EQ(os::FromCodePage936(c.bytes), c.text);
  EXPECT_TRUE(os::RepresentableIn936(c.text));
  // Tests run with code page 936 as the ANSI code page (Wine with zh_CN).
  EXPECT_EQ(os::ToAnsi(c.text), c.bytes);
  EXPECT_EQ(os::FromAnsi(c.bytes), c.text);
  EXPECT_EQ(os::AnsiRoundTrip(c.text), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodePage936,
    ::testing::Values(
        TextCase{"Empty", u"", ""},
        TextCase{"Ascii", u"C:\\Shop\\\\AutoUpdate.ini", "C:\\Shop\\\\AutoUpdate.ini"},
        TextCase{"Chinese", u"\u63D2\u4EF6\\\u62A5\u8868.dll",
                 "\xB2\xE5\xBC\xFE\x5C\xB1\xA8\xB1\xED\x2E\x64\x6C\x6C"},
        TextCase{"EuroSignAtSingleByte80", u"\u20AC5", "\x80" "5"},
        TextCase{"FullWidthAndDot", u"\uFF21\u00B7", "\xA3\xC1\xA1\xA4"}),
    [](const auto& info) { return std::string(info.param.name); });

class CodePage936Loss : public ::testing::TestWithParam<TextCase> {};

TEST_P(CodePage936Loss, UnrepresentableCharactersBecomeQuestionMarks) {
  const TextCase& c = GetParam();
  EXPECT_EQ(os::ToCodePage936(c.text), c.bytes);
  EXPECT_EQ(os::ToAnsi(c.text), c.bytes);
  EXPECT_FALSE(os::RepresentableIn936(c.text));
  const std::u16string back(c.bytes.begin(), c.bytes.end());
  EXPECT_EQ(os::AnsiRoundTrip(c.text), back);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CodePage936Loss,
    ::testing::Values(
        TextCase{"Hangul", u"C:\\\uAC00\\x", "C:\\?\\x"},
        TextCase{"ApostropheN", u"a\u0149b", "a?b"},
        TextCase{"Emoji", u"x\U0001F600y", "x??y"}),
    [](const auto& info) { return std::string(info.param.name); });

// Windows' own table of code page 936, as the system converts (measured with
// the Windows build under Wine): every row holds on both builds.
TEST(CodePage936Table, BytesAsTheWindowsTableDecodesThem) {
  const struct {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"\x80", u"\u20AC"},
      {"\xFF", u"\uF8F5"},  // glibc's CP936 knows no 0xFF
      {"\xFF" "a", u"\uF8F5a"},
      {"ab\x81", u"ab?"},                    // a lead byte at the end
      {"\x81\x20\xB2\xE5", u"?\u63D2"},     // a lead byte takes any next byte
      {"\x81\x7F" "a", u"?a"},
      {"\xB2\xE5\xB2", u"\u63D2?"},
      {"\x81\x40", u"\u4E02"},
      {"\xA1\xE9", u"\uFFE0"},
      {"\xA2\xE3", u"\uE76C"},               // user-defined area
      {"\xAA\xA1", u"\uE000"},
      {"\xFE\xFE", u"\uE4C5"},
      {"\xA1\x40", u"\uE4C6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(os::FromCodePage936(c.bytes), c.text);
    EXPECT_EQ(os::FromAnsi(c.bytes), c.text);
  }
}

TEST(CodePage936Table, BestFitAndDefaultCharacters) {
  const struct {
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u"\u00A2", "\xA1\xE9"},  // best fit: the full-width cent sign
      {u"\u00C0", "\xA8\xA4"},  // best fit: a with grave
      {u"\u00B2\u00AA", "2a"},
      {u"\uF8F5", "\xFF"},
      {u"\uE76C", "\xA2\xE3"},
      {u"\uAC00\u0149", "??"},
      {u"\xD83D", "?"},  // a lone surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(os::ToCodePage936(c.text), c.bytes);
    EXPECT_EQ(os::ToAnsi(c.text), c.bytes);
  }
}

struct CharsetCase {
  const char* name;
  std::string charset;
  std::string bytes;
  std::optional<std::u16string> text;
};

void PrintTo(const CharsetCase& c, std::ostream* out) { *out << c.name; }

class Charsets : public ::testing::TestWithParam<CharsetCase> {};

TEST_P(Charsets, Decode) {
  const CharsetCase& c = GetParam();
  EXPECT_EQ(os::DecodeCharset(c.charset, c.bytes), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Charsets,
    ::testing::Values(
        CharsetCase{"Utf8", "UTF-8", "{\"URL\":\"\xE6\x8F\x92\"}", u"{\"URL\":\"\u63D2\"}"},
        CharsetCase{"Utf8NoDash", "utf8", "a", u"a"},
        CharsetCase{"Latin1", "ISO-8859-1", "\xE9\x80", u"\u00E9\u0080"},
        CharsetCase{"Latin1Alias", "Latin1", "\xFF", u"\u00FF"},
        CharsetCase{"Ascii", "US-ASCII", "a\xE9" "b", u"a?b"},
        CharsetCase{"Gbk", "GBK", "\xB2\xE5", u"\u63D2"},
        CharsetCase{"Gb2312", "gb2312", "\xB2\xE5", u"\u63D2"},
        CharsetCase{"Cp936", "cp936", "\x80", u"\u20AC"},
        CharsetCase{"Gb18030TwoBytes", "GB18030", "\xB2\xE5" "a", u"\u63D2a"},
        CharsetCase{"Utf16LittleMark", "UTF-16", std::string("\xFF\xFE" "A\0", 4), u"A"},
        CharsetCase{"Utf16BigMark", "utf-16", std::string("\xFE\xFF\0A", 4), u"A"},
        CharsetCase{"Utf16NoMarkIsBig", "UTF-16", std::string("\0A\x63\xD2", 4), u"A\u63D2"},
        CharsetCase{"Utf16Le", "UTF-16LE", std::string("A\0", 2), u"A"},
        CharsetCase{"Utf16Be", "UTF-16BE", std::string("\0A", 2), u"A"},
        CharsetCase{"Unknown", "koi8-r", "a", std::nullopt},
        CharsetCase{"EmptyName", "", "a", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
