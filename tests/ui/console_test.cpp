// The console back end through the harness: what it prints for the status
// line, the progress bar and the message boxes, and when it is chosen.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process_runner.h"
#include "tests/ui/desktop.h"

namespace ui_test {
namespace {

using namespace std::chrono_literals;

// A map passed as `environment` replaces the default one, so callers that pass their own must set
// UPDATER_UI in it.
testing_support::ProcessResult RunHarness(std::vector<std::string> arguments,
                                          std::map<std::string, std::string> environment = {
                                              {"UPDATER_UI", "console"}}) {
  testing_support::ProcessOptions options;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.timeLimit = 120s;
  return testing_support::RunProcess(testing_support::BuildProgram("ui_harness"), options);
}

// The lines that begin with `prefix`, without it.
std::vector<std::string> Lines(const std::string& log, const std::string& prefix) {
  std::istringstream in(log);
  std::vector<std::string> found;
  for (std::string line; std::getline(in, line);) {
    // rfind(prefix, 0) == 0 is a starts-with test: "progress: 3/40" with prefix "progress: "
    // yields "3/40".
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// The harness's default status pattern with '#' replaced by `step`; the log must keep the
// ampersand and backslash as they are given.
std::string Status(int step) {
  return ">>[" + std::to_string(step) + "] 更新 a&b\\文件" + std::to_string(step) + ".dll 文件...";
}

TEST(ConsoleBackend, ShowsStatusAndProgressChangesInOrderOnceEach) {
  const auto result = RunHarness({"--steps=40", "--step-ms=5", "--close-at-end", "--message=done"});
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  const std::string& log = result.standardError;

  // Wakes may be merged, so steps can be skipped, but never reordered or repeated.
  const auto statuses = Lines(log, "status: ");
  ASSERT_FALSE(statuses.empty()) << log;
  int lastStep = 0;
  for (const auto& status : statuses) {
    int step = 0;
    while (step <= 40 && Status(step) != status) ++step;
    ASSERT_LE(step, 40) << "unexpected status line: " << status;
    EXPECT_GT(step, lastStep) << status;
    lastStep = step;
  }
  // Merged wakes may drop steps in between, but the final step must always be shown.
  EXPECT_EQ(lastStep, 40);

  const auto progress = Lines(log, "progress: ");
  ASSERT_GE(progress.size(), 2u) << log;
  EXPECT_EQ(progress.front(), "0/40");
  EXPECT_EQ(progress.back(), "40/40");
  int lastPosition = -1;
  for (const auto& line : progress) {
    // stoi reads only the number before the '/'.
    const int position = std::stoi(line);
    EXPECT_GT(position, lastPosition) << line;
    EXPECT_EQ(line.substr(line.find('/')), "/40");
    lastPosition = position;
  }

  // The program's own close skips the confirmation (closingByProgram_), so no question may appear.
  EXPECT_EQ(Lines(log, "message: "), std::vector<std::string>{"done"});
  EXPECT_TRUE(Lines(log, "question: ").empty());
  // The message comes before the close, the close path in its order.
  const std::string order[] = {"message: done", "event: FormCloseQuery", "event: FormClose",
                               "event: Close returned", "event: FormDestroy", "event: Run returned"};
  std::size_t at = 0;
  for (const auto& line : order) {
    // Searching from just past the previous match enforces the order; the appended "\n" keeps
    // "event: FormClose" from matching inside "event: FormCloseQuery".
    const auto found = log.find(line + "\n", at);
    ASSERT_NE(found, std::string::npos) << line << " missing or out of order in:\n" << log;
    at = found + 1;
  }
}

TEST(ConsoleBackend, RepeatsNeitherAnUnchangedStatusNorAnUnchangedProgress) {
  // The pattern has no '#', so all five steps give the same text, which must be printed once.
  const auto result = RunHarness({"--steps=5", "--step-ms=5", "--close-at-end", "--status=same text"});
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  EXPECT_EQ(Lines(result.standardError, "status: "), std::vector<std::string>{"same text"});
  const auto progress = Lines(result.standardError, "progress: ");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), "5/5");
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_NE(progress[i], progress[i - 1]);
}

TEST(ConsoleBackend, TheCloseConfirmationIsPrintedAndAnsweredYes) {
  // A close as the user would make it asks the confirmation; the console back end answers yes, and
  // the harness then ends with _exit(0).
  const auto result = RunHarness({"--steps=2", "--step-ms=5", "--user-close-at-end"});
  EXPECT_EQ(result.exitCode, 0);
  const std::string& log = result.standardError;
  EXPECT_EQ(Lines(log, "question: "),
            std::vector<std::string>{"___确认要退出？: 正在进行升级，退出将升级失败！"})
      << log;
  EXPECT_EQ(Lines(log, "answer: "), std::vector<std::string>{"yes"});
  // Yes ends the process inside the question: nothing of the close path follows.
  EXPECT_EQ(log.find("event: FormClose\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("event: FormDestroy"), std::string::npos) << log;
}

TEST(BackendChoice, FallsBackToTheConsoleWhereNoWindowCanBeShown) {
  const std::string native = NativeBackend();
  // The back end that is not native to this system.
  const std::string other = native == "fltk" ? "win32" : "fltk";
  const struct {
    std::map<std::string, std::string> environment;
    bool onlyWithX;  // elsewhere the native window needs no display
  } cases[] = {
      {{{"UPDATER_UI", "console"}}, false},
      {{{"UPDATER_UI", other}, {"DISPLAY", ""}}, false},
      {{{"UPDATER_UI", native}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
      {{{"UPDATER_UI", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, true},
  };
  for (const auto& c : cases) {
    // The native cases need a display only where the native back end is FLTK.
    if (c.onlyWithX && native != "fltk") continue;
    const auto result = RunHarness({"--steps=1", "--step-ms=1", "--close-at-end"}, c.environment);
    EXPECT_EQ(result.exitCode, 0);
    // A single step gives a single status line, which shows the console back end did the printing.
    EXPECT_EQ(Lines(result.standardError, "status: ").size(), 1u)
        << "UPDATER_UI=" << c.environment.at("UPDATER_UI") << ":\n"
        << result.standardError;
  }
}

}  // namespace
}  // namespace ui_test
