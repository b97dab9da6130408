// The test runner's own promises, which the end-to-end tests rely on.
#include "tests/support/process_runner.h"

#include <gtest/gtest.h>

#include "tests/os/probe.h"

namespace {

using os_test::ProbePath;
using testing_support::ProcessOptions;
using testing_support::RunningProcess;
using testing_support::RunProcess;

// The probe sleeps for 60 s but is allowed only 500 ms, so the runner must kill it. A killed run
// reports exitCode -1, and the standard error captured before the kill is kept.
TEST(ProcessRunner, KillsAProgramThatOutlivesItsTimeLimit) {
  ProcessOptions options;
  options.arguments = {"sleep", "60000"};
  options.timeLimit = std::chrono::milliseconds(500);
  const auto result = RunProcess(ProbePath(), options);
  EXPECT_TRUE(result.timedOut);
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_NE(result.standardError.find("holding"), std::string::npos);
}

TEST(ProcessRunner, TerminateEndsAndReportsTheOutput) {
  ProcessOptions options;
  options.arguments = {"sleep", "60000"};
  RunningProcess process(ProbePath(), options);
  // Waiting for "holding" ensures the probe has already printed "hello", so the output check below
  // is meaningful rather than racing the start-up.
  ASSERT_TRUE(os_test::WaitUntilHolding(process));
  process.Terminate();
  const auto result = process.Wait();
  EXPECT_FALSE(result.timedOut);
  // A terminated process must not look like a clean exit with code 0.
  EXPECT_NE(result.exitCode, 0);
  EXPECT_FALSE(process.Running());
  EXPECT_NE(result.standardOutput.find("hello"), std::string::npos);
}

}  // namespace
