/*
 * Tests updater::Difference, which moves a server catalogue line into `current` when some local
 * line has the same key, is not ordinally smaller, and the file it names exists under the program
 * folder. Lines that fail any of these stay in the server list. Fixed worked examples, the key and
 * path split of a line, the order of both lists, and 200 random catalogues checked against
 * NestedScan pin this down.
 */
#include "update/records/difference.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using updater::TextList;

TextList ListOf(std::initializer_list<std::u16string> lines) {
  TextList list;
  for (const auto& line : lines) list.Append(line);
  return list;
}

std::vector<std::u16string> LinesOf(const TextList& list) { return list.lines(); }

// The plain nested scan the indexed difference must agree with.
void NestedScan(TextList& server, const TextList& local, TextList& current, const std::u16string& exePath,
                const std::function<bool(const std::u16string&)>& exists) {
  // Walking from the end lets Delete(i) leave the lines still to visit at their indices, and it
  // appends matches to `current` in reverse server order.
  for (int i = server.Count() - 1; i >= 0; --i) {
    const std::u16string s = server.Line(i);
    for (int j = 0; j < local.Count(); ++j) {
      const std::u16string l = local.Line(j);
      if (updater::CatalogueKey(l) != updater::CatalogueKey(s)) continue;
      // Whole lines compare ordinally, so "a.dll|10" is smaller than "a.dll|9" ('1' < '9') and
      // counts as current.
      if (s > l) continue;
      std::u16string key(updater::CatalogueKey(s));
      std::u16string path;
      // The key keeps its bar, so dropping every '|' gives the relative path: "a.dll|" becomes
      // "a.dll".
      for (char16_t c : key) {
        if (c != u'|') path += c;
      }
      // A missing file only skips this local line; a later local line with the same key asks
      // again.
      if (!exists(exePath + u"\\" + path)) continue;
      current.Append(s);
      server.Delete(i);
      // The first qualifying local line is enough; one server line is never moved twice.
      break;
    }
  }
}

TEST(Difference, WorkedExamples) {
  const std::u16string exe = u"C:\\Shop\\";
  const struct {
    const char* name;
    std::vector<std::u16string> local;
    std::u16string server;
    std::set<std::u16string> existing;  // relative paths that exist as files
    bool current;
  } cases[] = {
      {"same stamp, file there", {u"a.dll|105"}, u"a.dll|105", {u"a.dll"}, true},
      {"greater server stamp", {u"a.dll|105"}, u"a.dll|106", {u"a.dll"}, false},
      {"smaller server stamp", {u"a.dll|105"}, u"a.dll|104", {u"a.dll"}, true},
      {"file missing", {u"a.dll|105"}, u"a.dll|105", {}, false},
      {"no local line", {u"b.dll|105"}, u"a.dll|105", {u"a.dll"}, false},
      {"line without bar", {u"readme"}, u"readme", {u"readme", u""}, false},
      {"ordinal, not numeric", {u"a.dll|9"}, u"a.dll|10", {u"a.dll"}, true},
      {"keys differ in case", {u"A.dll|105"}, u"a.dll|105", {u"a.dll"}, false},
      {"any local line not smaller", {u"a.dll|3", u"a.dll|7"}, u"a.dll|5", {u"a.dll"}, true},
      {"subfolder key differs", {u"a.dll|105"}, u"sub\\a.dll|105", {u"sub\\a.dll"}, false},
      {"stamp with bars", {u"a.dll|1|b"}, u"a.dll|1|a", {u"a.dll"}, true},
      {"prefix stamp is smaller", {u"a.dll|10"}, u"a.dll|1", {u"a.dll"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::u16string> asked;
    // True only for the folder, a backslash and a listed non-empty relative path.
    auto exists = [&](const std::u16string& path) {
      asked.push_back(path);
      for (const auto& rel : c.existing) {
        // An empty relative path never exists, so "line without bar" stays on the server though ""
        // is listed.
        if (path == exe + u"\\" + rel) return !rel.empty();
      }
      return false;
    };
    TextList server = ListOf({c.server});
    TextList local;
    for (const auto& l : c.local) local.Append(l);
    TextList current;
    updater::Difference(server, local, current, exe, exists);
    // Each row has one server line: it either moves to `current` or stays.
    EXPECT_EQ(current.Count(), c.current ? 1 : 0);
    EXPECT_EQ(server.Count(), c.current ? 0 : 1);
  }
}

// The key runs up to and including the first bar, so "sub\\a.dll|1|x" keys as "sub\\a.dll|";
// without a bar both key and path are empty.
TEST(Difference, KeyAndRelativePathOfALine) {
  const struct {
    std::u16string line, key, path;
  } cases[] = {
      {u"a.dll|105", u"a.dll|", u"a.dll"},
      {u"sub\\a.dll|1|x", u"sub\\a.dll|", u"sub\\a.dll"},
      {u"readme", u"", u""},  // no "|": no key and no path
      {u"sub\\readme", u"", u""},
      {u"|105", u"|", u""},
      {u"", u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::CatalogueKey(c.line), c.key);
    EXPECT_EQ(updater::RelativePathOf(c.line), c.path);
  }
}

TEST(Difference, KeepsTheOrderOfBothLists) {
  TextList server = ListOf({u"s1|1", u"s2|1", u"s3|1", u"s4|1", u"s5|1"});
  TextList local = ListOf({u"s2|1", u"s4|1"});
  TextList current;
  updater::Difference(server, local, current, u"/x/", [](const std::u16string&) { return true; });
  // s4 comes before s2 because the server list is scanned from its end; what stays keeps its
  // order.
  EXPECT_EQ(LinesOf(current), (std::vector<std::u16string>{u"s4|1", u"s2|1"}));
  EXPECT_EQ(LinesOf(server), (std::vector<std::u16string>{u"s1|1", u"s3|1", u"s5|1"}));
}

TEST(Difference, AgreesWithTheNestedScanOnRandomCatalogues) {
  unsigned seed = 7;
  // A fixed seed gives every run the same 200 catalogues; the low 8 bits are dropped from each
  // value.
  auto next = [&] { return seed = seed * 1664525u + 1013904223u, seed >> 8; };
  for (int round = 0; round < 200; ++round) {
    TextList server;
    TextList local;
    const int n = static_cast<int>(next() % 12);
    const int m = static_cast<int>(next() % 12);
    // Four names, a stamp in about seven lines of eight and "|x" in one of six make equal keys,
    // bare names and extra bars frequent.
    auto randomLine = [&] {
      std::u16string line = u"f";
      line += static_cast<char16_t>(u'0' + next() % 4);
      if (next() % 8 != 0) {
        line += u'|';
        line += static_cast<char16_t>(u'0' + next() % 5);
      }
      if (next() % 6 == 0) line += u"|x";
      return line;
    };
    for (int i = 0; i < n; ++i) server.Append(randomLine());
    for (int i = 0; i < m; ++i) local.Append(randomLine());
    const unsigned existMask = next();
    // The last character of the path picks a bit of existMask; a path from an empty key ends in a
    // backslash and never exists.
    auto exists = [&](const std::u16string& path) {
      if (path.size() < 2) return false;
      const char16_t last = path.back();
      return last >= u'0' && last <= u'3' && ((existMask >> (last - u'0')) & 1u) != 0;
    };
    // Both scans start from the same server list.
    TextList expectedServer = server;
    TextList expectedCurrent;
    NestedScan(expectedServer, local, expectedCurrent, u"/x/", exists);
    TextList current;
    updater::Difference(server, local, current, u"/x/", exists);
    ASSERT_EQ(LinesOf(server), LinesOf(expectedServer)) << "round " << round;
    ASSERT_EQ(LinesOf(current), LinesOf(expectedCurrent)) << "round " << round;
  }
}

}  // namespace
