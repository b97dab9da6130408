// The pieces under the publishing tool whose faults would not show in a
// small publication: the content hash over block edges, and stamp order.
#include <gtest/gtest.h>

#include "tools/sha256.h"
#include "tools/stamp.h"

namespace {

TEST(Sha256Test, KnownDigestsAcrossBlockEdges) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    tools::Sha256 whole;
    whole.Update(c.input);
    EXPECT_EQ(whole.HexDigest(), c.digest);
    // Fed in uneven pieces, the same digest.
    tools::Sha256 pieces;
    for (std::size_t at = 0; at < c.input.size(); at += 37) pieces.Update(std::string_view(c.input).substr(at, 37));
    EXPECT_EQ(pieces.HexDigest(), c.digest);
  }
}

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
