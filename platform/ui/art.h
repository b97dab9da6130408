#pragma once
// The program's art built into the FLTK back end (see resources/).
#include <cstddef>

namespace ui::art {

extern const unsigned char kBackgroundPng[];
extern const std::size_t kBackgroundPngSize;
extern const unsigned char kIconPng[];
extern const std::size_t kIconPngSize;

}  // namespace ui::art
