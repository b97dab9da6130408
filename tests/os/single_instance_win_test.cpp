#include <windows.h>

#include <gtest/gtest.h>

#include "tests/os/probe.h"
#include "tests/support/process_runner.h"

namespace {

using os_test::FirstLine;
using os_test::ProbePath;
using testing_support::ProcessOptions;
using testing_support::RunProcess;

std::string Acquire() {
  ProcessOptions options;
  options.arguments = {"acquire"};
  const auto result = RunProcess(ProbePath(), options);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  return FirstLine(result.standardOutput);
}

// Only ERROR_ALREADY_EXISTS refuses; a name taken by an object of another
// type makes the mutex fail with another error, and the program runs.
TEST(SingleInstanceWindows, OnlyAnExistingMutexRefuses) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, L"ZEV_AV_OZO_DE3");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(Acquire(), "refused");
  CloseHandle(mutex);

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, L"ZEV_AV_OZO_DE3");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Acquire(), "acquired");
  CloseHandle(event);
}

}  // namespace
