// The run log: line format, scrubbing, whole lines from concurrent writers,
// the move aside past 1 MiB, and silence where it cannot write.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"

namespace updater {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.back(), '\r');
    line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override { RunLog::Open(LocalPath(dir_.ProgramPath(), names::kRunLog)); }
  void TearDown() override { RunLog::Close(); }
  std::string Log() const { return testing_support::ReadBytes(dir_ / "AutoUpdate.log"); }

  testing_support::TempDir dir_;
};

TEST_F(RunLogTest, OneLinePerEventWithTimeProcessAndThread) {
  RunLog::Write("start", "client-updater 3.0.0.0\r\nsecond line");
  std::thread([] {
    RunLog::SetThreadTag("w2");
    RunLog::Write("file", "a.dll installed");
  }).join();
  const auto lines = Lines(Log());
  ASSERT_EQ(lines.size(), 2u) << Log();
  const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \d+ (\w+) (\S+) (.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
  EXPECT_EQ(match[1], "main");
  EXPECT_EQ(match[2], "start");
  EXPECT_EQ(match[3], "client-updater 3.0.0.0  second line");
  ASSERT_TRUE(std::regex_match(lines[1], match, shape)) << lines[1];
  EXPECT_EQ(match[1], "w2");
  EXPECT_EQ(match[3], "a.dll installed");
}

TEST(RunLogScrub, NoUserInfoOrAuthorizationReachesTheLog) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@host:8080/upd/?ACCDB=A1", "http://host:8080/upd/?ACCDB=A1"},
      {"GET http://a@b@host/x: status 404", "GET http://host/x: status 404"},
      {"no url here", "no url here"},
      {"http://host/path@not-user-info", "http://host/path@not-user-info"},
      {"gate http://u:p@h/?ACCDB= redirect=http://k@mirror/m", "gate http://h/?ACCDB= redirect=http://mirror/m"},
      {"header Authorization: Basic dXNlcjpwYXNz", "header Authorization [removed]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RunLog::Scrub(c.in), c.out) << c.in;
  EXPECT_EQ(RunLog::Url(u"http://名:pw@主机/更新"), "http://主机/更新");
}

TEST_F(RunLogTest, LinesOfConcurrentWritersStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t] {
      RunLog::SetThreadTag("w" + std::to_string(t + 1));
      for (int i = 0; i < 200; ++i) RunLog::Write("file", std::string(300, static_cast<char>('a' + t)) + "|end");
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = Lines(Log());
  ASSERT_EQ(lines.size(), 600u);
  for (const auto& line : lines) {
    const std::size_t body = line.find(" file ") + 6;
    ASSERT_EQ(line.substr(body), std::string(300, line[body]) + "|end") << line;
  }
}

TEST_F(RunLogTest, PastOneMebibyteTheLogMovesAsideAndANewOneBegins) {
  testing_support::WriteBytes(dir_ / "AutoUpdate.log.1", "oldest\n");
  const std::string details(10000, 'x');
  int written = 0;
  while (!std::filesystem::exists(dir_ / "AutoUpdate.log.1") ||
         testing_support::ReadBytes(dir_ / "AutoUpdate.log.1") == "oldest\n") {
    RunLog::Write("fill", details);
    ASSERT_LT(++written, 200);
  }
  const std::string older = testing_support::ReadBytes(dir_ / "AutoUpdate.log.1");
  EXPECT_GT(older.size(), static_cast<std::size_t>(RunLog::kLimitBytes));
  EXPECT_LT(older.size(), static_cast<std::size_t>(RunLog::kLimitBytes) + 11000);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "AutoUpdate.log"));
  RunLog::Write("next", "first line of the new log");
  EXPECT_EQ(Lines(Log()).size(), 1u);
}

TEST(RunLogSilence, AFolderThatCannotBeWrittenMeansNoLogAndNothingElse) {
  testing_support::TempDir dir;
  RunLog::Open(dir.ProgramPath() + u"missing folder/AutoUpdate.log");
  EXPECT_NO_THROW(RunLog::Write("start", "nothing happens"));
  RunLog::Close();
  EXPECT_FALSE(std::filesystem::exists(dir / "missing folder"));
}

}  // namespace
}  // namespace updater
