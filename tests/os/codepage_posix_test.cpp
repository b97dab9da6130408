#include <gtest/gtest.h>

#include <string>

#include "platform/os/codepage.h"

namespace {

// Conversion goes on after a bad spot: each bad byte is one "?".
TEST(CodePage936Posix, EachInvalidByteBecomesOneQuestionMark) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"\xFF" "a", u"?a"},
      {"\x81\x20\xB2\xE5", u"? \u63D2"},
      {"\xB2\xE5\xB2", u"\u63D2?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os::FromCodePage936(c.bytes), c.text);
    EXPECT_EQ(os::FromAnsi(c.bytes), c.text);
  }
}

TEST(CodePage936Posix, LongTextWithManyUnrepresentableCharacters) {
  std::u16string text;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    text += u"\u63D2\u0149a";
    expected += "\xB2\xE5?a";
  }
  EXPECT_EQ(os::ToCodePage936(text), expected);
}

TEST(CharsetPosix, Gb18030FourByteSequences) {
  EXPECT_EQ(os::DecodeCharset("gb18030", "\x94\x39\xFC\x36" "\x81\x30\x81\x30"),
            u"\U0001F600\u0080");
}

}  // namespace
