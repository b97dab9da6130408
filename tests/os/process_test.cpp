/*
 * Exercises the process layer by running the os_probe helper through RunProcess with chosen
 * arguments and a chosen working directory, then checking its exit code, its output and any marker
 * files it creates. Standard output is compared after removing carriage returns, so the same
 * expectations hold on every system. The StartCommandLine tests poll for a marker file because
 * starting a program does not wait for it to finish.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/os/unicode.h"
#include "tests/os/probe.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using os_test::ProbePath;
using os_test::Utf8;
using testing_support::ProcessOptions;
using testing_support::RunProcess;
using testing_support::TempDir;

TEST(ExecutablePath, NamesTheRunningProgramFile) {
  const fs::path path(os::ExecutablePath());
  EXPECT_TRUE(path.is_absolute());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(path.parent_path(), ProbePath().parent_path());
}

TEST(ProgramArguments, ArriveAsTheyWereGiven) {
  ProcessOptions options;
  // Each awkward argument must arrive as exactly one argument: one with a blank, an empty one, one
  // with quotes, one with a trailing backslash, and a non-ASCII one. The trailing "x" checks that
  // the backslash argument does not swallow the argument after it.
  options.arguments = {"args", "a b", "", "say \"hi\"", "trail\\", "\xE6\x8F\x92\xE4\xBB\xB6", "x"};
  const auto result = RunProcess(ProbePath(), options);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  std::string expected;
  // Index 0 is the probe's command word; the "args" command prints only the words after it, one
  // per line.
  for (std::size_t i = 1; i < options.arguments.size(); ++i) expected += options.arguments[i] + "\n";
  std::string output = result.standardOutput;
  std::erase(output, '\r');
  EXPECT_EQ(output, expected);
}

TEST(EndProcessNow, EndsWithTheCodeAndNoCleanUp) {
  ProcessOptions options;
  options.arguments = {"end", "7"};
  const auto result = RunProcess(ProbePath(), options);
  EXPECT_EQ(result.exitCode, 7);
  std::string output = result.standardOutput;
  std::erase(output, '\r');
  // Only "ending" may appear: neither the atexit handler nor the static destructor set up by the
  // "end" command may print its line.
  EXPECT_EQ(output, "ending\n");
}

// Programs named without a folder are found beside the running program,
// wherever the current folder is: that is how the target application is
// started at exit.
TEST(StartCommandLine, FindsTheProgramBesideTheRunningOne) {
  TempDir installation;
  TempDir elsewhere;
  const std::string extension = Utf8(ProbePath().extension());
  fs::copy_file(ProbePath(), installation / ("starter" + extension));
  fs::copy_file(ProbePath(), installation / ("target" + extension));
  const fs::path marker = installation / "started";

  ProcessOptions options;
  // Blanks are separators; empty pieces do not count.
  options.arguments = {"start", "target ", " touch", Utf8(marker)};
  // Running from an unrelated folder means a lookup in the current folder cannot find "target";
  // only a lookup beside the starter can.
  options.workingDirectory = elsewhere.path();
  const auto result = RunProcess(installation / ("starter" + extension), options);
  ASSERT_EQ(result.exitCode, 0) << result.standardError;
  // StartCommandLine does not wait for the started program, so the test polls for the marker it
  // creates.
  EXPECT_TRUE(os_test::WaitUntil([&] { return fs::exists(marker); }));
}

// The hand-off names the target application as installation folder + "\"
// + name, unquoted, even when the folder holds blanks.
TEST(StartCommandLine, ProgramPathWithBlanksAndDoubledSeparator) {
  TempDir dir;
  const std::string extension = Utf8(ProbePath().extension());
  fs::create_directory(dir / "my  shop");
  fs::copy_file(ProbePath(), dir / ("my  shop/target" + extension));
  const fs::path marker = dir / "started";
  // The extension is widened one char at a time, which is correct only for an ASCII extension.
  const std::u16string extension16(extension.begin(), extension.end());
  os::StartCommandLine(dir.ProgramPath() + u"my  shop\\target" + extension16 + u" touch " +
                       fs::path(marker).u16string());
  EXPECT_TRUE(os_test::WaitUntil([&] { return fs::exists(marker); }));
}

// Each call must simply return: a program that does not exist, an empty line and a line of blanks
// give nothing to start and must not throw or abort.
TEST(StartCommandLine, IgnoresAProgramThatCannotBeFound) {
  os::StartCommandLine(u"no-such-program-anywhere.exe a b");
  os::StartCommandLine(u"");
  os::StartCommandLine(u"   ");
}

}  // namespace
