/*
 * Computes layout results with no toolkit involved: a centred window position kept inside the
 * desktop's top-left corner, a per-pixel inside/outside mask for a rounded rectangle, and the
 * plain and underlined runs of an accelerator-marked label. The three functions share no state and
 * may be called in any order.
 */
#include "platform/ui/layout.h"

#include <algorithm>

namespace ui::layout {

Point CenteredPosition(int screenWidth, int screenHeight, int windowWidth, int windowHeight,
                       int desktopLeft, int desktopTop) {
  // Division truncates toward zero. For example, screen 1920 and window 408 give (1920-408)/2 =
  // 756. A window wider than the screen gives a negative value, which the max below raises to
  // desktopLeft.
  const int left = (screenWidth - windowWidth) / 2;
  const int top = (screenHeight - windowHeight) / 2;
  return {std::max(left, desktopLeft), std::max(top, desktopTop)};
}

std::vector<bool> RoundRectMask(int canvasWidth, int canvasHeight, int left, int top, int right,
                                int bottom, int cornerWidth, int cornerHeight) {
  std::vector<bool> mask(static_cast<std::size_t>(std::max(canvasWidth, 0)) *
                             static_cast<std::size_t>(std::max(canvasHeight, 0)),
                         false);
  // Radii are half the corner size, capped so that the corner ellipse is never wider or taller
  // than the rectangle. For example, cornerWidth 20 on a rectangle 408 wide gives rx = 10.
  const double rx = std::min(cornerWidth, right - left) / 2.0;
  const double ry = std::min(cornerHeight, bottom - top) / 2.0;
  // Both loops are clipped to the canvas, so any part of the rectangle outside it stays false.
  for (int y = std::max(top, 0); y < std::min(bottom, canvasHeight); ++y) {
    for (int x = std::max(left, 0); x < std::min(right, canvasWidth); ++x) {
      // Pixel centres against the corner ellipses; straight edges elsewhere.
      const double px = x + 0.5;
      const double py = y + 0.5;
      double cx = px;
      double cy = py;
      // Clamping the pixel centre into the inner rectangle finds the nearest corner-ellipse
      // centre. Only pixels in a corner zone move, and only those are tested against an ellipse.
      if (px < left + rx) cx = left + rx;
      else if (px > right - rx) cx = right - rx;
      if (py < top + ry) cy = top + ry;
      else if (py > bottom - ry) cy = bottom - ry;
      bool inside = true;
      // A zero radius on either axis means square corners, so every pixel in range counts as
      // inside.
      if ((cx != px || cy != py) && rx > 0 && ry > 0) {
        const double dx = (px - cx) / rx;
        const double dy = (py - cy) / ry;
        inside = dx * dx + dy * dy <= 1.0;
      }
      // Row-major index: pixel (x, y) lands at y*canvasWidth + x.
      mask[static_cast<std::size_t>(y) * canvasWidth + x] = inside;
    }
  }
  return mask;
}

std::vector<LabelRun> ResolveAccelerators(const std::u16string& text) {
  std::vector<LabelRun> runs;
  auto append = [&runs](char16_t c, bool underlined) {
    // Neighbouring characters with the same underline state merge into one run. For example,
    // "&File" gives {"F", underlined} then {"ile", plain}.
    if (runs.empty() || runs.back().underlined != underlined) runs.push_back({{}, underlined});
    runs.back().text.push_back(c);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != u'&') {
      append(text[i], false);
      continue;
    }
    // A lone "&" as the last character is dropped and produces no output.
    if (i + 1 >= text.size()) break;
    ++i;
    if (text[i] == u'&') {
      append(u'&', false);
      continue;
    }
    append(text[i], true);
    // A surrogate pair is one character: underline both halves.
    if (text[i] >= 0xD800 && text[i] < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      append(text[++i], true);
    }
  }
  return runs;
}

}  // namespace ui::layout
