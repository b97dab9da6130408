#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/os/probe.h"
#include "tests/support/process_runner.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using os_test::FirstLine;
using os_test::ProbePath;
using testing_support::ProcessOptions;
using testing_support::RunProcess;
using testing_support::TempDir;

std::string AcquireWith(const std::string& runtimeDir, const fs::path& tmpDir) {
  ProcessOptions options;
  options.arguments = {"acquire"};
  options.environment["XDG_RUNTIME_DIR"] = runtimeDir;
  options.environment["TMPDIR"] = tmpDir.string();
  const auto result = RunProcess(ProbePath(), options);
  EXPECT_EQ(result.exitCode, 0) << result.standardError;
  return FirstLine(result.standardOutput);
}

// The lock file lies in the user's runtime folder when that is private to
// the user, else in the temporary folder under a name with the user id.
TEST(SingleInstancePosix, LockFileLocation) {
  TempDir runtime;
  TempDir tmp;
  const std::string perUser = "ZEV_AV_OZO_DE3-" + std::to_string(::geteuid()) + ".lock";
  struct Case {
    const char* name;
    mode_t runtimeMode;
    bool runtimeExists;
    bool inRuntime;
  };
  const Case cases[] = {
      {"PrivateRuntimeFolder", 0700, true, true},
      {"RuntimeFolderWritableByOthers", 0777, true, false},
      {"NoRuntimeFolder", 0700, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(runtime / "ZEV_AV_OZO_DE3.lock");
    fs::remove(tmp / perUser);
    ::chmod(runtime.path().c_str(), c.runtimeMode);
    const std::string runtimeDir = c.runtimeExists ? runtime.path().string() : "/nonexistent-dir";
    EXPECT_EQ(AcquireWith(runtimeDir, tmp.path()), "acquired");
    EXPECT_EQ(fs::exists(runtime / "ZEV_AV_OZO_DE3.lock"), c.inRuntime);
    EXPECT_EQ(fs::exists(tmp / perUser), !c.inRuntime);
    struct stat st;
    const fs::path lock = c.inRuntime ? runtime / "ZEV_AV_OZO_DE3.lock" : tmp / perUser;
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ::chmod(runtime.path().c_str(), 0700);
}

// A lock file planted as a link in the shared temporary folder is not
// followed; the program then runs as if it were the only one.
TEST(SingleInstancePosix, PlantedLinkIsNotFollowed) {
  TempDir tmp;
  const std::string perUser = "ZEV_AV_OZO_DE3-" + std::to_string(::geteuid()) + ".lock";
  fs::create_symlink(tmp / "victim", tmp / perUser);
  EXPECT_EQ(AcquireWith("/nonexistent-dir", tmp.path()), "acquired");
  EXPECT_FALSE(fs::exists(tmp / "victim"));
}

// The numbers a successor gets its lock and end under, in a process that
// was handed nothing (or handed them the wrong way round), are refused.
TEST(SingleInstancePosix, DescriptorsNotHandedAreRefused) {
  TempDir runtime;
  for (const auto& [lock, end] : {std::pair{"3", "4"}, std::pair{"4", "3"}, std::pair{"0", "1"}}) {
    SCOPED_TRACE(std::string(lock) + " " + end);
    ProcessOptions options;
    options.arguments = {"take-over", lock, end};
    options.environment["XDG_RUNTIME_DIR"] = runtime.path().string();
    const auto result = RunProcess(ProbePath(), options);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    EXPECT_EQ(result.standardOutput, "lock refused\nend refused\n");
  }
}

}  // namespace
