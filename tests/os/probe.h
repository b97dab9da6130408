#pragma once
// Finding and driving the os_probe helper program from the tests.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/os/process.h"
#include "tests/support/process_runner.h"

namespace os_test {

// The helper program is built beside the test program.
inline std::filesystem::path ProbePath() {
  return std::filesystem::path(os::ExecutablePath()).parent_path() / OS_PROBE_FILE_NAME;
}

inline std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Polls until the condition holds; false when the generous limit ran out.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    os::SleepMilliseconds(10);
  }
  return true;
}

// Starts the probe and waits until it reports "holding" on standard error.
inline bool WaitUntilHolding(testing_support::RunningProcess& probe) {
  return WaitUntil([&] {
    return probe.StandardErrorSoFar().find("holding") != std::string::npos || !probe.Running();
  }) && probe.Running();
}

// The first line the probe printed.
inline std::string FirstLine(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace os_test
