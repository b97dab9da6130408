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

// The probe's lines as written on every system.
std::string WithoutCr(std::string text) {
  std::erase(text, '\r');
  return text;
}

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

// The successor a holder starts at its end gets the lock: no other updater
// starts between the two, nor while the successor lives, and the lock goes
// with the successor's own end.
TEST_F(SingleInstanceTest, SuccessorKeepsTheLockAfterItsStarterEnded) {
  const fs::path report = work_ / "report";
  const fs::path stop = work_ / "stop";
  fs::create_directory(report);
  const auto starter = RunProcess(ProbePath(), Probe({"successor-start", "-", Utf8(report), Utf8(stop), "60000"}));
  ASSERT_EQ(WithoutCr(starter.standardOutput), "acquired\nstarted\n") << starter.standardError;
  ASSERT_TRUE(os_test::WaitUntil([&] { return fs::exists(report / "waiting"); }));
  EXPECT_TRUE(fs::exists(report / "took-over-1"));
  EXPECT_TRUE(fs::exists(report / "first-wait-1"));

  EXPECT_EQ(Acquire(), "refused");
  EXPECT_EQ(Acquire(), "refused");

  testing_support::WriteBytes(stop, "");
  EXPECT_TRUE(os_test::WaitUntil([&] { return Acquire() == "acquired"; }));
}

// The successor's wait ends with its starter, not before: a short wait
// while the starter lives times out, the next one sees the end.
TEST_F(SingleInstanceTest, SuccessorWaitsForItsStarterToEnd) {
  const fs::path report = work_ / "report";
  const fs::path stop = work_ / "stop";
  const fs::path starterStop = work_ / "starter-stop";
  fs::create_directory(report);
  auto starter = std::make_unique<RunningProcess>(
      ProbePath(), Probe({"successor-start", Utf8(starterStop), Utf8(report), Utf8(stop), "200"}));
  ASSERT_TRUE(os_test::WaitUntil([&] {
    return fs::exists(report / "first-wait-0") || fs::exists(report / "first-wait-1") || !starter->Running();
  }));
  EXPECT_TRUE(fs::exists(report / "first-wait-0"));
  EXPECT_TRUE(fs::exists(report / "took-over-1"));
  EXPECT_TRUE(starter->Running());
  EXPECT_FALSE(fs::exists(report / "second-wait-1"));
  EXPECT_EQ(Acquire(), "refused");

  testing_support::WriteBytes(starterStop, "");
  EXPECT_EQ(WithoutCr(starter->Wait().standardOutput), "acquired\nstarted\n");
  ASSERT_TRUE(os_test::WaitUntil([&] { return fs::exists(report / "waiting"); }));
  EXPECT_TRUE(fs::exists(report / "second-wait-1"));
  EXPECT_EQ(Acquire(), "refused");

  testing_support::WriteBytes(stop, "");
  EXPECT_TRUE(os_test::WaitUntil([&] { return Acquire() == "acquired"; }));
}

// Only a holder hands the lock over: a starter refused the lock starts
// nothing.
TEST_F(SingleInstanceTest, StarterWithoutTheLockStartsNoSuccessor) {
  auto holder = std::make_unique<RunningProcess>(ProbePath(), Probe({"acquire", "60000"}));
  ASSERT_TRUE(os_test::WaitUntilHolding(*holder)) << holder->StandardErrorSoFar();
  const fs::path report = work_ / "report";
  fs::create_directory(report);
  const auto starter =
      RunProcess(ProbePath(), Probe({"successor-start", "-", Utf8(report), Utf8(work_ / "stop"), "100"}));
  EXPECT_EQ(starter.exitCode, 0) << starter.standardError;
  EXPECT_TRUE(WithoutCr(starter.standardOutput).starts_with("refused\nnot started: ")) << starter.standardOutput;
  os::SleepMilliseconds(200);
  EXPECT_TRUE(fs::is_empty(report));
  holder->Terminate();
  holder->Wait();
}

// Texts that name no handed handle are refused, and nothing is waited for.
TEST_F(SingleInstanceTest, BogusHandleTextsAreRefused) {
  for (const char* text : {"", "x", "-4", "4 ", "0x4", "4.0", "1e2", "123456789012345678901234567890"}) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    const auto result = RunProcess(ProbePath(), Probe({"take-over", text, text}));
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(WithoutCr(result.standardOutput), "lock refused\nend refused\n");
  }
}

}  // namespace
