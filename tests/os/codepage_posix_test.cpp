#include <gtest/gtest.h>

#include <string>

#include "platform/os/codepage.h"

namespace {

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
