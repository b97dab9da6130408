// An interrupt or termination request counts as the user's Yes in the close
// confirmation: exit code 0 at once, nothing of the close path runs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/process_runner.h"

namespace ui_test {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleBackend, TerminationEndsAtOnceWithExitCodeZero) {
  testing_support::ProcessOptions options;
  options.arguments = {"--steps=100000", "--step-ms=10", "--close-at-end"};
  options.environment = {{"UPDATER_UI", "console"}};
  options.timeLimit = 120s;
  testing_support::RunningProcess harness(testing_support::BuildProgram("ui_harness"), options);
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (harness.StandardErrorSoFar().find("status: ") == std::string::npos &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(harness.StandardErrorSoFar().find("status: "), std::string::npos);
  harness.Terminate();
  const auto result = harness.Wait();
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.standardError.find("event: FormClose\n"), std::string::npos);
  EXPECT_EQ(result.standardError.find("event: FormDestroy"), std::string::npos);
}

}  // namespace
}  // namespace ui_test
