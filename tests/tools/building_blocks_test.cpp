// The pieces under the tools whose faults would not show in a small
// publication: stamp order, and gate answers passed on exactly as written.
#include <gtest/gtest.h>

#include "tools/gate_rules.h"
#include "tools/stamp.h"

namespace {

TEST(StampTest, TextOrderFollowsTimeAndCounter) {
  const std::time_t noon = 1797076800;  // 2026-12-12 12:00:00 UTC
  // A stamp reads as the UTC date and time, then a four-digit counter.
  EXPECT_EQ(tools::FormatStamp(tools::StampAt(noon)), "20261212T120000Z-0000");
  struct Case {
    tools::StampValue highest;
    std::time_t now;
    const char* next;
  };
  // Traced: no highest stamp or an older one starts at now with counter 0; an equal or later one
  // is raised by one, e.g. +41 gives 0042 even with the clock an hour behind; a counter past 9999
  // carries into the seconds, shown as 60 in the last case.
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
    // Comparing text, not values, checks that the formatted order follows the stamp order.
    EXPECT_GT(next, tools::FormatStamp(c.highest));
    EXPECT_EQ(tools::ParseStamp(next), tools::NextStamp(c.highest, c.now));
  }
  // A three-digit counter, or a blank in place of "T", is refused.
  EXPECT_FALSE(tools::ParseStamp("20261212T120000Z-000"));
  EXPECT_FALSE(tools::ParseStamp("20261212 120000Z-0000"));
}

TEST(GateRulesTest, AnswersKeepTheirExactSourceText) {
  // Blanks, number spellings, escapes and brackets inside strings, nesting.
  const tools::GateRules rules = tools::GateRules::Parse(
      "{ \"accounts\" : {\"n\":-1.50e+3 , \"s\": \"a\\\"}]\" ,\"t\":true,\"z\":null,\n"
      "  \"o\": {\"RANDOM\": 2.5, \"list\": [1, {\"x\": []}, \"]\"]},\"e\":{}},\n"
      "  \"default\"\t:\t[ 0 ]\r\n}");
  struct Case {
    const char* account;
    const char* answer;
  };
  // Answers keep their inner blanks and escapes; an unlisted account gets the default text, blanks
  // included.
  const Case cases[] = {
      {"n", "-1.50e+3"},
      {"s", "\"a\\\"}]\""},
      {"t", "true"},
      {"z", "null"},
      {"o", "{\"RANDOM\": 2.5, \"list\": [1, {\"x\": []}, \"]\"]}"},
      {"e", "{}"},
      {"unlisted", "[ 0 ]"},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.ResponseFor(c.account), c.answer) << c.account;

  struct Refusal {
    const char* text;
    const char* reason;
  };
  // A missing closing brace and a number with a leading zero both count as not JSON.
  const Refusal refusals[] = {
      {"[1]", "must be a JSON object"},
      {"{\"accounts\": 3}", "\"accounts\" must be an object"},
      {"{\"other\": {}}", "unknown key \"other\""},
      {"{\"default\": {}", "not JSON"},
      {"{\"default\": 01}", "not JSON"},
  };
  for (const Refusal& r : refusals) {
    try {
      tools::GateRules::Parse(r.text);
      ADD_FAILURE() << r.text << " was taken";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(r.reason), std::string::npos) << r.text << ": " << error.what();
    }
  }
}

}  // namespace
