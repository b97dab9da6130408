#include "update/records/text_list.h"

#include <gtest/gtest.h>

#include "platform/os/files.h"
#include "platform/os/unicode.h"
#include "tests/support/temp_dir.h"
#include "update/run/settings.h"

namespace {

using updater::TextEncoding;
using updater::TextList;
using updater::Trim;

std::vector<std::u16string> LinesOf(const TextList& list) {
  std::vector<std::u16string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Line(i));
  return lines;
}

TEST(TextList, LoadRules) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::u16string> lines;
    TextEncoding encoding;
  } cases[] = {
      {"empty file", "", {}, TextEncoding::Ansi},
      {"CR LF", "a\r\nb", {u"a", u"b"}, TextEncoding::Ansi},
      {"final break adds no line", "a\nb\n", {u"a", u"b"}, TextEncoding::Ansi},
      {"CR alone and LF alone", "a\rb\nc", {u"a", u"b", u"c"}, TextEncoding::Ansi},
      {"LF CR is two breaks", "a\n\rb", {u"a", u"", u"b"}, TextEncoding::Ansi},
      {"empty line kept", "a\r\n\r\n", {u"a", u""}, TextEncoding::Ansi},
      {"a lone break", "\r\n", {u""}, TextEncoding::Ansi},
      {"NUL ends the text", std::string("a\r\nb\0c\r\nd", 9), {u"a", u"b"}, TextEncoding::Ansi},
      {"code page 936", "\xB2\xE5\xBC\xFE\\\xB1\xA8\xB1\xED.dll|1", {u"插件\\报表.dll|1"}, TextEncoding::Ansi},
      {"UTF-8 mark", "\xEF\xBB\xBF\xE6\x8F\x92\r\nx", {u"插", u"x"}, TextEncoding::Utf8},
      {"UTF-8 without mark is read as ANSI", "\xE6\x8F\x92\xE4\xBB\xB6", {u"鎻掍欢"}, TextEncoding::Ansi},
      {"UTF-16 LE mark", std::string("\xFF\xFE" "a\0\r\0\n\0b\0", 10), {u"a", u"b"}, TextEncoding::Utf16Le},
      {"UTF-16 BE mark", std::string("\xFE\xFF\0a\0\n\0b", 8), {u"a", u"b"}, TextEncoding::Utf16Be},
      {"UTF-16 NUL ends", std::string("\xFF\xFE" "a\0\0\0b\0", 8), {u"a"}, TextEncoding::Utf16Le},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TextList list;
    list.Append(u"old content");
    list.LoadFromBytes(c.bytes);
    EXPECT_EQ(LinesOf(list), c.lines);
    EXPECT_EQ(list.encoding(), c.encoding);
  }
}

// Short lines cost memory however small the text: a load stops at its limit
// of lines, counted as the lines are, and leaves the list empty.
TEST(TextList, LoadStopsPastItsLimitOfLines) {
  const struct {
    std::string bytes;
    std::size_t maxLines;
    bool loads;
  } cases[] = {
      {"a\r\nb\r\nc\r\n", 3, true},  {"a\r\nb\r\nc", 2, false}, {"\n\n\n", 3, true},
      {"\n\n\n\n", 3, false},          {"\r\r\n\n", 3, true},    {"\n\r\n\r", 2, false},
      {std::string("\xFF\xFE\n\0\n\0", 6), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " at most " + std::to_string(c.maxLines));
    TextList list;
    list.Append(u"before");
    if (c.loads) {
      list.LoadFromBytes(c.bytes, c.maxLines);
      EXPECT_LE(static_cast<std::size_t>(list.Count()), c.maxLines);
    } else {
      EXPECT_THROW(list.LoadFromBytes(c.bytes, c.maxLines), TextList::TooManyLines);
      EXPECT_TRUE(list.Empty());
    }
  }
}

TEST(TextList, SaveRulesKeepTheLoadedEncoding) {
  TextList fresh;
  fresh.Append(u"x");
  fresh.Append(u"插件\\y");
  fresh.Append(u"\u0E01");
  // Never loaded: ANSI, no mark, CR LF after every line, unrepresentable as "?".
  const std::string ansi = fresh.SaveToBytes();
  EXPECT_EQ(ansi.substr(0, 11), "x\r\n\xB2\xE5\xBC\xFE\\y\r\n");
  EXPECT_EQ(ansi.substr(ansi.size() - 3), "?\r\n");

  const struct {
    std::string loaded;
    std::string saved;
  } cases[] = {
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a\r\n"},
      {std::string("\xFF\xFE" "a\0", 4), std::string("\xFF\xFE" "a\0\r\0\n\0", 8)},
      {std::string("\xFE\xFF\0a", 4), std::string("\xFE\xFF\0a\0\r\0\n", 8)},
      {"a\nb", "a\r\nb\r\n"},
  };
  for (const auto& c : cases) {
    TextList list;
    list.LoadFromBytes(c.loaded);
    EXPECT_EQ(list.SaveToBytes(), c.saved);
  }
}

TEST(TextList, LongLinesReadCutButSaveWhole) {
  TextList list;
  list.Append(std::u16string(5000, u'x'));
  EXPECT_EQ(list.Line(0).size(), 4096u);
  EXPECT_EQ(list.SaveToBytes().size(), 5002u);
}

TEST(TextList, TextAndTrim) {
  TextList list;
  list.LoadFromBytes("  http://h/upd  \r\n");
  EXPECT_EQ(Trim(list.Text()), u"http://h/upd");
  list.LoadFromBytes("one\r\ntwo\r\n");
  EXPECT_EQ(Trim(list.Text()), u"one\r\ntwo");
  EXPECT_EQ(Trim(u"\u0001\t x \u00A0\u3000\u0020\u0000"), u"x \u00A0\u3000");
  EXPECT_EQ(Trim(u" \r\n "), u"");
}

TEST(Settings, InstallationFolderEndsWithItsSeparator) {
  EXPECT_EQ(updater::InstallationFolder(u"C:\\Shop\\client-updater.exe"), u"C:\\Shop\\");
  EXPECT_EQ(updater::InstallationFolder(u"C:\\u.exe"), u"C:\\");
  EXPECT_EQ(updater::InstallationFolder(u"C:u.exe"), u"C:");
  EXPECT_EQ(updater::InstallationFolder(u"/opt/shop/client-updater"), u"/opt/shop/");
}

TEST(Settings, ReadsTheTwoFilesBesideTheProgram) {
  testing_support::TempDir dir;
  const std::u16string exePath = dir.ProgramPath();
  TextList scratch;
  EXPECT_EQ(updater::ReadServerBaseUrl(exePath, scratch), u"");
  EXPECT_EQ(updater::ReadAccountIdentifier(exePath), u"");

  testing_support::WriteBytes(dir / "AutoUpdate.ini", "\xFF\xFE" + os::Utf16ToUtf16Le(u"  http://h  \r\n"));
  EXPECT_EQ(updater::ReadServerBaseUrl(exePath, scratch), u"http://h");
  testing_support::WriteBytes(dir / "ACCDB.zsq", "  a001 \r\n");
  EXPECT_EQ(updater::ReadAccountIdentifier(exePath), u"a001");
}

}  // namespace
