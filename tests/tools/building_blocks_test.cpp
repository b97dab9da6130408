// The pieces under the publishing tool whose faults would not show in a
// small publication: stamp order.
#include <gtest/gtest.h>

#include "tools/stamp.h"

namespace {

TEST(StampTest, TextOrderFollowsTimeAndCounter) {
  const std::time_t noon = 1797076800;  // 2026-12-12 12:00:00 UTC
  EXPECT_EQ(tools::FormatStamp(tools::StampAt(noon)), "20261212T120000Z-0000");
  struct Case {
    tools::StampValue highest;
    std::time_t now;
    const char* next;
  };
  const Case cases[] = {
      {0, noon, "20261212T120000Z-0000"},
      {tools::StampAt(noon), noon, "20261212T120000Z-0001"},
      {tools::StampAt(noon) + 41, noon - 3600, "20261212T120000Z-0042"},
      {tools::StampAt(noon - 5), noon, "20261212T120000Z-0000"},
      // The counter runs over into the seconds and the width stays.
      {tools::StampAt(noon) + 9999, noon, "20261212T120001Z-0000"},
      {tools::StampAt(noon + 59) + 9999, noon, "20261212T120060Z-0000"},
  };
  for (const Case& c : cases) {
    const std::string next = tools::FormatStamp(tools::NextStamp(c.highest, c.now));
    EXPECT_EQ(next, c.next);
    EXPECT_GT(next, tools::FormatStamp(c.highest));
    EXPECT_EQ(tools::ParseStamp(next), tools::NextStamp(c.highest, c.now));
  }
  EXPECT_FALSE(tools::ParseStamp("20261212T120000Z-000"));
  EXPECT_FALSE(tools::ParseStamp("20261212 120000Z-0000"));
}

}  // namespace
