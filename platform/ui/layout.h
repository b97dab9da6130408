#pragma once
// Geometry and text rules shared by the window back ends, free of any
// toolkit so that they can be checked on their own.
#include <cstdint>
#include <string>
#include <vector>

namespace ui::layout {

struct Rect {
  int left, top, width, height;
};

// Controls of the updater window, in client pixels.
inline constexpr Rect kStatusLabel{51, 41, 336, 23};
inline constexpr Rect kCloseLabel{374, 2, 31, 21};
inline constexpr Rect kProgressBar{22, 82, 352, 19};
inline constexpr int kStatusFontHeight = 13;
inline constexpr std::uint8_t kStatusGrey = 130;  // red, green and blue alike

struct Point {
  int x, y;
};

// Where a window of the given size goes when centred on a screen of the given
// size: integer division toward zero, never left of or above the desktop.
Point CenteredPosition(int screenWidth, int screenHeight, int windowWidth, int windowHeight,
                       int desktopLeft, int desktopTop);

// The pixels of a rounded rectangle as CreateRoundRectRgn shapes it (right and
// bottom exclusive, corners cut by an ellipse cornerWidth x cornerHeight), on
// a canvas of canvasWidth x canvasHeight; row-major, true = inside.
std::vector<bool> RoundRectMask(int canvasWidth, int canvasHeight, int left, int top, int right,
                                int bottom, int cornerWidth, int cornerHeight);

// A label text with accelerator marks resolved: "&x" shows x underlined,
// "&&" one "&"; a lone "&" at the end shows nothing.
struct LabelRun {
  std::u16string text;
  bool underlined = false;
};
std::vector<LabelRun> ResolveAccelerators(const std::u16string& text);

}  // namespace ui::layout
