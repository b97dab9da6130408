/*
 * Checks how the updater handles forwarded arguments. A command line is split into exactly four
 * slots after dropping the program's own name, a list is cut or padded to four, and a folder, a
 * program name and four slots are joined back into one line.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

#include "app/hand_off.h"

namespace {

using Args = std::array<std::u16string, 4>;

// As the cases show, quotes group spaces and disappear, and quoted pieces join their neighbours.
// An unclosed quote runs to the end. Tabs, \x01 and \x1F separate arguments. Empty quoted
// arguments take no slot, and a fifth argument is dropped.
TEST(ForwardedArguments, ParsedLikeTheRuntimeDoes) {
  const struct {
    std::u16string commandLine;
    Args expected;
  } cases[] = {
      {u"updater.exe", {}},
      {u"\"C:\\Program Files\\u.exe\" a \"b c\" d e f", {u"a", u"b c", u"d", u"e"}},
      {u"u.exe \"\" a b", {u"a", u"b", u"", u""}},
      {u"u.exe \"\"  \"\" a", {u"a", u"", u"", u""}},
      {u"u.exe a\"b\"c \"d\"\"e\"", {u"abc", u"de", u"", u""}},
      {u"u.exe \"open quote to the end", {u"open quote to the end", u"", u"", u""}},
      {u"u.exe\ta\x01" u"b\x1F" u"c", {u"a", u"b", u"c", u""}},
      {u"u.exe 插件 ü", {u"插件", u"ü", u"", u""}},
      {u"   u.exe    a   ", {u"a", u"", u"", u""}},
      {u"", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::ParseForwardedArguments(c.commandLine), c.expected)
        << std::string(c.commandLine.begin(), c.commandLine.end());
  }
}

TEST(ForwardedArguments, CommandLineKeepsEmptySlotsAndTheDoubledSeparator) {
  // The folder's trailing backslash is kept and another is added. Each slot follows a space and is
  // not quoted, so four empty slots leave four trailing spaces.
  EXPECT_EQ(updater::ForwardedCommandLine(u"C:\\Shop\\", u"ZORIdedir.exe", Args{}),
            u"C:\\Shop\\\\ZORIdedir.exe    ");
  EXPECT_EQ(updater::ForwardedCommandLine(u"C:\\Shop\\", u"ZEDIVE.exe", Args{u"a", u"b c", u"d", u"e"}),
            u"C:\\Shop\\\\ZEDIVE.exe a b c d e");
  EXPECT_EQ(updater::FirstFourArguments({u"1", u"2", u"3", u"4", u"5"}), (Args{u"1", u"2", u"3", u"4"}));
  EXPECT_EQ(updater::FirstFourArguments({u"1"}), (Args{u"1", u"", u"", u""}));
}

}  // namespace
