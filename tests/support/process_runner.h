#pragma once
// Runs a program to its end for end-to-end tests, with arguments given as
// separate strings (quoted for Windows as the C runtime expects), extra
// environment variables, a working folder and a time limit.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
  // -1 when it did not end in time (it is killed then); 128 + the signal
  // number when a signal ended it (POSIX). On Windows a forced end (see
  // Terminate) gives 143, like SIGTERM's 128 + 15.
  int exitCode = -1;
  bool timedOut = false;
  std::string standardError; // as the program wrote it (UTF-8)
  std::string standardOutput;
};

struct ProcessOptions {
  std::vector<std::string> arguments;           // UTF-8, after the program name
  std::map<std::string, std::string> environment; // added to the inherited one
  std::chrono::milliseconds timeLimit{60000};
  std::filesystem::path workingDirectory;        // empty: the test's own
};

ProcessResult RunProcess(const std::filesystem::path& program, const ProcessOptions& options);

// A started process that the test stops or waits for itself.
class RunningProcess {
 public:
  RunningProcess(const std::filesystem::path& program, const ProcessOptions& options);
  ~RunningProcess();  // kills it if still running
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  // Ends it as a termination request would: SIGTERM. On Windows a console
  // program sharing our console gets CTRL_BREAK_EVENT (it runs in a process
  // group of its own, where Ctrl+C is off); anything else is ended with
  // TerminateProcess and exit code 143, which runs none of its own code.
  void Terminate();
  ProcessResult Wait();
  // What it has written to standard error so far.
  std::string StandardErrorSoFar();
  bool Running();

 private:
  struct Impl;
  Impl* impl_;
};

// The folder of the build (UPDATER_BUILD_DIR, else the running test's folder).
std::filesystem::path BuildDir();
// A program of the build: "client-updater" -> BuildDir()/client-updater[.exe].
std::filesystem::path BuildProgram(const std::string& name);

}  // namespace testing_support
