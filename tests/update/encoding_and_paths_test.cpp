/*
 * Checks how file paths become request URLs: HttpFormEncode escaping the ANSI bytes of a path,
 * PercentDecode as a static server reads them back, and FileUrl joining base, encoded path and
 * ".html". IsSafeRelativePath is checked on paths that leave the folder or name a device.
 */
#include <gtest/gtest.h>

#include "platform/os/codepage.h"
#include "update/download/download.h"
#include "update/download/http_form_encode.h"
#include "update/records/path_guard.h"

namespace {

TEST(HttpFormEncode, EncodesTheAnsiBytesOfAPath) {
  const struct {
    std::u16string path;
    std::string encoded;
  } cases[] = {
      {u"a.dll", "a.dll"},
      {u"sub\\a.dll", "sub%5Ca.dll"},
      {u"bin\\my file.dll", "bin%5Cmy+file.dll"},
      {u"a+b&c=d#e.txt", "a%2Bb%26c%3Dd%23e.txt"},
      {u"x~y.txt", "x%7Ey.txt"},
      {u"插件\\报表.dll", "%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll"},
      {u"!$'()*-.@_AZaz09", "!$'()*-.@_AZaz09"},
      {u"a/b%c\"d,e;f", "a%2Fb%25c%22d%2Ce%3Bf"},
  };
  for (const auto& c : cases) {
    // Paths are first turned into ANSI bytes, so a non-ASCII name is escaped byte by byte.
    EXPECT_EQ(updater::HttpFormEncode(os::ToAnsi(c.path)), c.encoded);
  }
  // Exactly 72 bytes pass unchanged.
  int passed = 0;
  // Byte 0 is left out here; it ends the input, as the last check shows.
  for (int b = 1; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    if (updater::HttpFormEncode(one) == one) ++passed;
  }
  // The letters and digits are 62 of these, so ten marks pass as well.
  EXPECT_EQ(passed, 72);
  // Encoding stops at the first zero byte, so "a\0b" gives "a".
  EXPECT_EQ(updater::HttpFormEncode(std::string("a\0b", 3)), "a");
}

TEST(HttpFormEncode, StaticServersDecodeBackExceptPlus) {
  EXPECT_EQ(updater::PercentDecode("sub%5Ca.dll"), "sub\\a.dll");
  // '+' decodes to itself, so a literal plus must go out as %2B; malformed escapes pass through
  // unchanged.
  EXPECT_EQ(updater::PercentDecode("my+file%2B"), "my+file+");
  EXPECT_EQ(updater::PercentDecode("%zz%4"), "%zz%4");
}

TEST(FileUrl, JoinsBaseEncodedPathAndSuffix) {
  EXPECT_EQ(updater::FileUrl(u"http://h/upd", u"sub\\a.dll"), u"http://h/upd/sub%5Ca.dll.html");
  // A trailing slash on the base is kept, and an empty path still gets the suffix.
  EXPECT_EQ(updater::FileUrl(u"http://h/upd/", u""), u"http://h/upd//.html");
}

TEST(PathGuard, RefusesPathsThatLeaveTheFolderOrNameDevices) {
  const struct {
    std::u16string path;
    // Device names are refused even with an extension or trailing space, but COM10 and
    // "console.txt" are plain names.
    bool safe;
  } cases[] = {
      {u"a.dll", true},
      {u"sub\\deeper\\a.dll", true},
      {u"插件\\报表.dll", true},
      {u"my file..txt", true},
      {u"console.txt", true},
      {u"COM10", true},
      {u"", true},
      {u"..\\evil.dll", false},
      {u"sub\\..\\..\\evil.dll", false},
      {u"sub/../evil.dll", false},
      {u"..", false},
      {u"sub\\. .\\x", false},
      {u"\\Windows\\evil.dll", false},
      {u"/etc/passwd", false},
      {u"C:\\evil.dll", false},
      {u"c:evil.dll", false},
      {u"a.dll:stream", false},
      {u"\\\\server\\share\\x", false},
      {u"CON", false},
      {u"con.txt", false},
      {u"sub\\Nul.dll", false},
      {u"COM1", false},
      {u"lpt9.log", false},
      {u"AUX .txt", false},
      {u"CONOUT$", false},
  };
  for (const auto& c : cases) {
    // The path is narrowed unit by unit only to label a failure.
    EXPECT_EQ(updater::IsSafeRelativePath(c.path), c.safe) << std::string(c.path.begin(), c.path.end());
  }
}

}  // namespace
