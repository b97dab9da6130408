/*
 * Converts between stamp numbers and their fixed-width text. StampAt packs the 14 UTC digits and
 * multiplies by 10000 to leave room for the counter. FormatStamp splits a value back into those
 * digits and the counter. ParseStamp checks the shape and reads all 18 digits as one number, which
 * equals the value. NextStamp takes the greater of one past the highest stamp and the clock.
 */
#include "tools/stamp.h"

#include <algorithm>
#include <cstdio>

namespace tools {
namespace {
constexpr StampValue kCounterRange = 10000;
}

StampValue StampAt(std::time_t utcSeconds) {
  std::tm parts{};
  gmtime_r(&utcSeconds, &parts);
  const StampValue digits = static_cast<StampValue>(parts.tm_year + 1900) * 10000000000ULL +
                            static_cast<StampValue>(parts.tm_mon + 1) * 100000000ULL +
                            static_cast<StampValue>(parts.tm_mday) * 1000000ULL +
                            static_cast<StampValue>(parts.tm_hour) * 10000ULL +
                            static_cast<StampValue>(parts.tm_min) * 100ULL +
                            static_cast<StampValue>(parts.tm_sec);
  return digits * kCounterRange;
}

std::string FormatStamp(StampValue value) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%014llu",
                static_cast<unsigned long long>(value / kCounterRange));
  char out[48];
  // A counter that overflowed into the seconds still keeps the width, and so the order.
  std::snprintf(out, sizeof out, "%.8sT%.6sZ-%04llu", digits, digits + 8,
                static_cast<unsigned long long>(value % kCounterRange));
  return out;
}

std::optional<StampValue> ParseStamp(std::string_view text) {
  static constexpr std::string_view kShape = "DDDDDDDDTDDDDDDZ-DDDD";
  if (text.size() != kShape.size()) return std::nullopt;
  StampValue value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'D') {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + static_cast<StampValue>(text[i] - '0');
    } else if (text[i] != kShape[i]) {
      return std::nullopt;
    }
  }
  return value;
}

StampValue NextStamp(StampValue highest, std::time_t utcNow) {
  // Within one second, a highest stamp with counter 3 gives counter 4; once the clock passes that
  // second, StampAt wins with counter 0.
  return std::max(highest + 1, StampAt(utcNow));
}

}  // namespace tools
