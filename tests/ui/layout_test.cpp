// Geometry and label text rules shared by the window back ends.
#include "platform/ui/layout.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/unicode.h"

namespace ui::layout {
namespace {

// The window is 408 x 118. 1024 x 768 gives (616 / 2, 650 / 2) = (308, 325); 1025 gives 617 / 2 =
// 308, rounded toward zero. 300 x 100 gives (-54, -9), kept at a desktop origin of -100, raised to
// 0 at origin 0 and to (-20, -5) at origin (-20, -5).
TEST(CenteredPosition, DividesTowardZeroAndKeepsToTheDesktop) {
  const struct {
    int screenWidth, screenHeight, desktopLeft, desktopTop;
    Point expected;
  } cases[] = {
      {1024, 768, 0, 0, {308, 325}},
      {1025, 769, 0, 0, {308, 325}},
      {1920, 1080, 0, 0, {756, 481}},
      // A screen smaller than the window: -1 / 2 is 0, not -1.
      {407, 117, -100, -100, {0, 0}},
      {300, 100, -100, -100, {-54, -9}},
      // Never left of or above the desktop.
      {300, 100, 0, 0, {0, 0}},
      {300, 100, -20, -5, {-20, -5}},
  };
  for (const auto& c : cases) {
    const Point at = CenteredPosition(c.screenWidth, c.screenHeight, 408, 118, c.desktopLeft,
                                      c.desktopTop);
    EXPECT_EQ(at.x, c.expected.x) << c.screenWidth << "x" << c.screenHeight;
    EXPECT_EQ(at.y, c.expected.y) << c.screenWidth << "x" << c.screenHeight;
  }
}

class WindowShape : public ::testing::Test {
 protected:
  // Row-major: pixel (x, y) sits at y * 408 + x.
  bool Inside(int x, int y) const { return mask_[static_cast<std::size_t>(y) * 408 + x]; }
  // The tests below show the inside spans x 2 to 401 and y 2 to 111.
  const std::vector<bool> mask_ = RoundRectMask(408, 118, 2, 2, 402, 112, 10, 10);
};

TEST_F(WindowShape, MarginsAreOutsideAndRightAndBottomAreExclusive) {
  ASSERT_EQ(mask_.size(), 408u * 118u);
  for (int x = 0; x < 408; ++x) {
    for (int y : {0, 1, 112, 117}) EXPECT_FALSE(Inside(x, y)) << x << "," << y;
  }
  for (int y = 0; y < 118; ++y) {
    for (int x : {0, 1, 402, 407}) EXPECT_FALSE(Inside(x, y)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{200, 2}, {200, 111}, {2, 60}, {401, 60}, {7, 2}, {2, 7}}) {
    EXPECT_TRUE(Inside(x, y)) << x << "," << y;
  }
}

TEST_F(WindowShape, CornersAreCutAlikeOnAllFourSides) {
  // Each corner pixel and its neighbour along the top edge and along the left edge are cut; one
  // pixel diagonally in, (3, 3), is inside.
  for (auto [x, y] : {std::pair{2, 2}, {401, 2}, {2, 111}, {401, 111}, {3, 2}, {2, 3}}) {
    EXPECT_FALSE(Inside(x, y)) << x << "," << y;
  }
  for (auto [x, y] : {std::pair{3, 3}, {400, 3}, {3, 110}, {400, 110}}) {
    EXPECT_TRUE(Inside(x, y)) << x << "," << y;
  }
  // Mirror images across the rectangle's middle lines.
  for (int y = 2; y < 112; ++y) {
    for (int x = 2; x < 402; ++x) {
      // x and 403 - x mirror each other (2 with 401), as do y and 113 - y (2 with 111).
      ASSERT_EQ(Inside(x, y), Inside(403 - x, y)) << x << "," << y;
      ASSERT_EQ(Inside(x, y), Inside(x, 113 - y)) << x << "," << y;
    }
  }
}

// Underlined characters in brackets.
std::string Shown(const std::u16string& text) {
  std::string shown;
  // Adjacent underlined characters can share one run, so "&a&b" shows as "[ab]".
  for (const auto& run : ResolveAccelerators(text)) {
    const std::string utf8 = os::Utf16ToUtf8(run.text);
    shown += run.underlined ? "[" + utf8 + "]" : utf8;
  }
  return shown;
}

TEST(ResolveAccelerators, AmpersandUnderlinesTheNextCharacter) {
  const struct {
    std::u16string text;
    std::string shown;
  } cases[] = {
      {u"", ""},
      {u"plain", "plain"},
      {u"a&bc", "a[b]c"},
      {u"&&", "&"},
      {u"a&&b", "a&b"},
      {u"&&&a", "&[a]"},
      {u"end&", "end"},
      {u"&a&b", "[ab]"},
      {u"更新&文件", "更新[文]件"},
      {u"x&\U0001F600y", "x[\U0001F600]y"},
  };
  // "&&" gives a literal ampersand, a trailing "&" is dropped, and a surrogate pair is underlined
  // as one character.
  for (const auto& c : cases) EXPECT_EQ(Shown(c.text), c.shown) << os::Utf16ToUtf8(c.text);
}

}  // namespace
}  // namespace ui::layout
