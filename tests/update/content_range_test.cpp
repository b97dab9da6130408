/*
 * Checks that ParseContentRange accepts only the exact "bytes first-last/total" form, with "*" for
 * an unknown total, and that FormatContentRange writes each accepted range back as the very same
 * text. ParseByteCount is checked on bare digits.
 */
#include "update/download/content_range.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using updater::ContentRange;

// What a resumed download takes from a 206 answer, and what it refuses.
TEST(ContentRangeHeader, ReadsOnlyTheExactForm) {
  // Each row pairs a header value with the range it must give, or nullopt where it must be
  // refused; refused rows never reach the formatting check.
  const struct {
    const char* text;
    std::optional<ContentRange> range;
  } cases[] = {
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 900-999/1000", ContentRange{900, 999, 1000}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"bytes 18446744073709551613-18446744073709551614/18446744073709551615",
       ContentRange{18446744073709551613u, 18446744073709551614u, 18446744073709551615u}},
      {"", std::nullopt},
      {"bytes */1000", std::nullopt},  // the form of a 416 answer
      {"bytes 9-5/10", std::nullopt},
      {"bytes 5-9/9", std::nullopt},  // ends past the file
      {"bytes 5-9/", std::nullopt},
      {"bytes 5-/10", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes +5-9/10", std::nullopt},
      {"bytes 5 - 9/10", std::nullopt},
      {"bytes 5-9/10 ", std::nullopt},
      {"Bytes 5-9/10", std::nullopt},
      {"items 5-9/10", std::nullopt},
      {"bytes 5-9/18446744073709551616", std::nullopt},  // past 64 bits
      {"bytes 5-9/10/11", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(updater::ParseContentRange(c.text), c.range);
    if (c.range) {
      // Formatting must return the parsed text unchanged, so each accepted range has a single
      // spelling.
      EXPECT_EQ(updater::FormatContentRange(*c.range), c.text);
    }
  }
  // A bare count takes digits only: a leading space or an empty string gives nullopt.
  EXPECT_EQ(updater::ParseByteCount("27831334"), 27831334u);
  EXPECT_EQ(updater::ParseByteCount(" 1"), std::nullopt);
  EXPECT_EQ(updater::ParseByteCount(""), std::nullopt);
}

}  // namespace
