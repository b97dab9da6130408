#include "update/run/gate.h"

#include <gtest/gtest.h>

#include "platform/json/json.h"

namespace {

struct GateResult {
  bool goOn;
  std::u16string upurl;
  std::int32_t divisor;
};

// Only the first JSON value of the body is read, and when there is none the gate gets a null
// pointer. The empty-body row expects that to mean going on with nothing changed.
GateResult Apply(const std::u16string& body, const std::u16string& accountId) {
  std::u16string upurl = u"http://base";
  std::int32_t divisor = 1;
  const auto value = json::ReadFirstValue(body);
  const bool goOn = updater::ApplyGateResponse(value ? &*value : nullptr, accountId, upurl, divisor);
  return {goOn, upurl, divisor};
}

// Each row pairs a body and account id with the expected outcome. For example, RANDOM 3.5 expects
// divisor 4 and 2.5 expects 2, while 4294967296 expects a stop with divisor 0 and 4294967297 goes
// on with 1.
TEST(Gate, DecisionTable) {
  const struct {
    std::u16string body;
    std::u16string accountId;
    bool goOn;
    std::int32_t divisor;
    std::u16string upurl;
  } cases[] = {
      {u"{}", u"A001", true, 1, u"http://base"},
      {u"", u"A001", true, 1, u"http://base"},
      {u"<html>{\"RANDOM\":0}</html>", u"A001", true, 1, u"http://base"},
      {u"[{\"RANDOM\":0}]", u"A001", true, 1, u"http://base"},
      {u"{\"other\":1}", u"A001", true, 1, u"http://base"},
      {u"{\"RANDOM\":0}", u"", false, 0, u"http://base"},
      {u"{\"RANDOM\":\"0\"}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":\"x\"}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":null}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":false}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":0.4}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":{}}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":true}", u"A001", true, 1, u"http://base"},
      {u"{\"RANDOM\":\" 7\"}", u"A001", true, 7, u"http://base"},
      {u"{\"RANDOM\":\"7 \"}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":\"\\t7\"}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":2.5}", u"A001", true, 2, u"http://base"},
      {u"{\"RANDOM\":3.5}", u"A001", true, 4, u"http://base"},
      {u"{\"RANDOM\":4294967296}", u"A001", false, 0, u"http://base"},
      {u"{\"RANDOM\":4294967297}", u"A001", true, 1, u"http://base"},
      {u"{\"RANDOM\":-3}", u"A001", true, -3, u"http://base"},
      {u"{\"RANDOM\":0} trailing {\"RANDOM\":5}", u"A001", false, 0, u"http://base"},
      {u"{\"random\":0}", u"A001", true, 1, u"http://base"},
      {u"{\"ACCDB\":\"ab12\"}", u"AB12", true, 1, u"http://base"},
      {u"{\"ACCDB\":\"ab12\"}", u"AB13", false, 1, u"http://base"},
      {u"{\"ACCDB\":\" ab12 \"}", u"AB12", true, 1, u"http://base"},
      {u"{\"ACCDB\":\"ab12\"}", u"", true, 1, u"http://base"},
      {u"{\"ACCDB\":\"   \"}", u"AB12", true, 1, u"http://base"},
      {u"{\"ACCDB\":null}", u"AB12", false, 1, u"http://base"},
      {u"{\"ACCDB\":null}", u"Null", true, 1, u"http://base"},
      {u"{\"ACCDB\":\"\u00e9\"}", u"\u00c9", false, 1, u"http://base"},
      {u"{\"URL\":\"\"}", u"A001", true, 1, u"http://base"},
      {u"{\"URL\":\"  \"}", u"A001", true, 1, u"  "},
      {u"{\"URL\":null}", u"A001", true, 1, u"null"},
      {u"{\"URL\":\"http://other/x\",\"RANDOM\":0}", u"A001", false, 0, u"http://other/x"},
      {u"/* c */ {URL: 'http://q' // x\n, 'RANDOM': 1}", u"A001", true, 1, u"http://q"},
      {u"{RANDOM: 5}", u"A001", true, 5, u"http://base"},
  };
  for (const auto& c : cases) {
    // Each UTF-16 unit is narrowed to a char for the trace so a failing row can be told apart, and
    // non-ASCII characters lose their high byte.
    SCOPED_TRACE(std::string(c.body.begin(), c.body.end()));
    const GateResult r = Apply(c.body, c.accountId);
    EXPECT_EQ(r.goOn, c.goOn);
    EXPECT_EQ(r.divisor, c.divisor);
    EXPECT_EQ(r.upurl, c.upurl);
  }
}

// An https run stays on TLS whatever "URL" the gate names; every other move
// is taken as before, and the rest of the answer still counts.
TEST(Gate, ARedirectNeverTakesAnHttpsRunOffTls) {
  // base is the URL before the answer and url the one the gate names; refused says whether
  // DecideGate should report url as refused.
  const struct {
    std::u16string base;
    std::u16string url;
    std::u16string upurl;  // after the answer
    bool refused;
  } cases[] = {
      {u"https://base", u"http://plain/x", u"https://base", true},
      {u"HTTPS://base", u"http://plain/x", u"HTTPS://base", true},
      {u"https://base", u"  https://padded/x", u"https://base", true},
      {u"https://base", u"ftp://other/x", u"https://base", true},
      {u"https://base", u"null", u"https://base", true},
      {u"https://base", u"https://mirror/x", u"https://mirror/x", false},
      {u"https://base", u"HtTpS://mirror/x", u"HtTpS://mirror/x", false},
      {u"http://base", u"https://mirror/x", u"https://mirror/x", false},
      {u"http://base", u"http://other/x", u"http://other/x", false},
      {u"https://base", u"", u"https://base", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url.begin(), c.url.end()) + " from " + std::string(c.base.begin(), c.base.end()));
    // Every answer also carries RANDOM 3, so each row checks that a refused URL still leaves the
    // rest of the answer in force.
    const auto answer = json::ReadFirstValue(u"{\"URL\":\"" + c.url + u"\",\"RANDOM\":3}");
    ASSERT_TRUE(answer.has_value());
    std::u16string upurl = c.base;
    std::int32_t divisor = 1;
    std::u16string refused;
    EXPECT_EQ(updater::DecideGate(&*answer, u"", upurl, divisor, &refused), updater::GateDecision::GoOn);
    EXPECT_EQ(upurl, c.upurl);
    // The refused out-parameter gets the URL exactly as the gate named it, padding included. It
    // stays empty otherwise, and also for an empty URL, which leaves upurl as it was.
    EXPECT_EQ(refused, c.refused ? c.url : u"");
    EXPECT_EQ(divisor, 3);
  }
}

TEST(Gate, ThrottleDrawFollowsTheGenerator) {
  // next seed = seed * 134775813 + 1 (mod 2^32); draw = high half of seed * n.
  const struct {
    std::uint32_t seed;
    std::uint32_t range;
  } cases[] = {{0, 10}, {1, 7}, {0xFFFFFFFFu, 3}, {123456789u, 1}, {42, 0xFFFFFFFDu}};
  for (const auto& c : cases) {
    std::uint32_t seed = c.seed;
    // Multiplying in 64 bits and then truncating to 32 gives the mod 2^32 step. For example, seed
    // 0 becomes 1, and with range 10 the draw is (1 * 10) >> 32 = 0.
    const std::uint32_t expectedSeed = static_cast<std::uint32_t>(c.seed * 134775813ull + 1ull);
    const std::uint32_t draw = updater::RandomDraw(seed, c.range);
    EXPECT_EQ(seed, expectedSeed);
    EXPECT_EQ(draw, static_cast<std::uint32_t>((static_cast<std::uint64_t>(expectedSeed) * c.range) >> 32));
    EXPECT_LT(draw, c.range);
  }
  // Two draws through one seed variable check that RandomDraw advances it in place: the first
  // takes 0 to 1 and draws 0 from range 1.
  std::uint32_t seed = 0;
  EXPECT_EQ(updater::RandomDraw(seed, 1), 0u);
  EXPECT_EQ(seed, 1u);
  EXPECT_EQ(updater::RandomDraw(seed, 100), 3u);  // 134775814 * 100 >> 32
}

TEST(Gate, UpperCasesOnlyAsciiLetters) {
  // Only a to z change case, while é, ß, digits and the hyphen pass through unchanged.
  EXPECT_EQ(updater::UpperAsciiLetters(u"ab12éß-z"), u"AB12éß-Z");
}

}  // namespace
