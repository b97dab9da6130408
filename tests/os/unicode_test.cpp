/*
 * Tests the text conversions in both directions. A table of UTF-8 byte strings is paired with the
 * UTF-16 text each must decode to, and cases flagged to round-trip are encoded back and compared.
 * Malformed UTF-8 must decode to U+FFFD replacement characters rather than fail. Separate tests
 * cover lone surrogates, UTF-16 in both byte orders including odd lengths, and Latin-1.
 */
#include "platform/os/unicode.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  std::u16string text;
  bool roundTrips;  // the text encodes back to the same bytes
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Conversion : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Conversion, DecodesAndEncodes) {
  const Utf8Case& c = GetParam();
  EXPECT_EQ(os::Utf8ToUtf16(c.utf8), c.text);
  // Malformed cases are not encoded back, because their replacement characters encode to bytes
  // other than the broken input.
  if (c.roundTrips) {
    EXPECT_EQ(os::Utf16ToUtf8(c.text), c.utf8);
  }
}

// The lambda turns each case's name into the test's name suffix, so names must be unique and
// usable as identifiers. The expected counts fix the replacement policy: each byte of an overlong,
// surrogate or above-range sequence gives its own U+FFFD, while a sequence cut short gives one
// U+FFFD and the ASCII byte after it is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Conversion,
    ::testing::Values(
        Utf8Case{"Empty", "", u"", true},
        Utf8Case{"Ascii", "AutoUpdate.ini", u"AutoUpdate.ini", true},
        Utf8Case{"Chinese", "\xE6\x8F\x92\xE4\xBB\xB6", u"\u63D2\u4EF6", true},
        Utf8Case{"Supplementary", "\xF0\x9F\x98\x80", u"\U0001F600", true},
        Utf8Case{"StrayContinuation", "a\x80" "b", u"a\uFFFD" "b", false},
        Utf8Case{"Overlong", "\xC0\xAF", u"\uFFFD\uFFFD", false},
        Utf8Case{"EncodedSurrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
        Utf8Case{"AboveUnicode", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
        Utf8Case{"CutOffAtEnd", "x\xF0\x9F\x98", u"x\uFFFD", false},
        Utf8Case{"CutOffBeforeAscii", "\xE6\x8F" "z", u"\uFFFD" "z", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Utf16Conversion, LoneSurrogatesBecomeReplacementCharacters) {
  // Both the high and the low unit stand alone, since an ordinary character separates each one
  // from the next.
  const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
  EXPECT_EQ(os::Utf16ToUtf8(lone), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  // Decoding from UTF-16LE bytes replaces the lone unit too; the next two bytes still decode to
  // "A".
  EXPECT_EQ(os::Utf16LeToUtf16(std::string("\x00\xD8\x41\x00", 4)), u"\uFFFDA");
}

TEST(Utf16Conversion, ByteOrdersAndOddLength) {
  // The text is four UTF-16 units: two BMP characters plus a surrogate pair for the supplementary
  // character. That gives the eight bytes in each byte order below.
  const std::u16string text = u"A\u63D2\U0001F600";
  const std::string little("A\0\xD2\x63\x3D\xD8\x00\xDE", 8);
  const std::string big("\0A\x63\xD2\xD8\x3D\xDE\x00", 8);
  EXPECT_EQ(os::Utf16ToUtf16Le(text), little);
  EXPECT_EQ(os::Utf16ToUtf16Be(text), big);
  EXPECT_EQ(os::Utf16LeToUtf16(little), text);
  EXPECT_EQ(os::Utf16BeToUtf16(big), text);
  // A trailing odd byte cannot form a unit and is dropped, not replaced.
  EXPECT_EQ(os::Utf16LeToUtf16(little + "Z"), text);
  EXPECT_EQ(os::Utf16BeToUtf16(big + "Z"), text);
}

TEST(Latin1Conversion, EachByteIsOneCharacter) {
  // The lengths are given explicitly because of the embedded NUL; each byte, including NUL and
  // those above 0x7F, maps to the code point of the same value.
  EXPECT_EQ(os::Latin1ToUtf16(std::string("a\0\xE9\xFF", 4)), std::u16string(u"a\0\u00E9\u00FF", 4));
}

}  // namespace
