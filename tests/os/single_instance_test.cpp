#include "platform/os/single_instance.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/os/probe.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using os_test::FirstLine;
using os_test::ProbePath;
using os_test::Utf8;
using testing_support::ProcessOptions;
using testing_support::RunningProcess;
using testing_support::RunProcess;
using testing_support::TempDir;

// Every probe of a test shares a private runtime folder, so the lock of an
// updater that happens to run on this machine does not interfere.
class SingleInstanceTest : public ::testing::Test {
 protected:
  ProcessOptions Probe(std::vector<std::string> arguments) const {
    ProcessOptions options;
    options.arguments = std::move(arguments);
    options.environment["XDG_RUNTIME_DIR"] = Utf8(runtime_.path());
    return options;
  }
  std::string Acquire() const {
    const auto result = RunProcess(ProbePath(), Probe({"acquire"}));
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    return FirstLine(result.standardOutput);
  }

  TempDir runtime_;
  TempDir work_;
};

TEST_F(SingleInstanceTest, SecondInstanceIsRefusedUntilTheFirstHasEnded) {
  auto first = std::make_unique<RunningProcess>(ProbePath(), Probe({"acquire", "60000"}));
  ASSERT_TRUE(os_test::WaitUntilHolding(*first)) << first->StandardErrorSoFar();
  EXPECT_EQ(Acquire(), "refused");
  EXPECT_EQ(Acquire(), "refused");
  first->Terminate();
  first->Wait();
  first.reset();
  EXPECT_EQ(Acquire(), "acquired");
}

TEST_F(SingleInstanceTest, ProgramsStartedByTheHolderDoNotKeepTheName) {
  const fs::path ready = work_ / "ready";
  const fs::path stop = work_ / "stop";
  const std::string probeName = Utf8(ProbePath().filename());
  const auto starter = RunProcess(
      ProbePath(), Probe({"acquire-start", probeName, "wait", Utf8(ready), Utf8(stop)}));
  ASSERT_EQ(FirstLine(starter.standardOutput), "acquired") << starter.standardError;
  ASSERT_TRUE(os_test::WaitUntil([&] { return fs::exists(ready); }));

  EXPECT_EQ(Acquire(), "acquired");

  testing_support::WriteBytes(stop, "");
  EXPECT_TRUE(os_test::WaitUntil([&] { return !fs::exists(ready); }));
}

}  // namespace
