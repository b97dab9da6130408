// The parts of the process runner that are the same on every system; the
// process itself is started by process_runner_posix.cpp / process_runner_win.cpp.
#include "tests/support/process_runner.h"

#include <cstdlib>

#include "platform/os/process.h"
#include "platform/os/unicode.h"
#include "tests/support/temp_dir.h"

namespace testing_support {

ProcessResult RunProcess(const std::filesystem::path& program, const ProcessOptions& options) {
  RunningProcess process(program, options);
  return process.Wait();
}

std::filesystem::path BuildDir() {
  if (const char* dir = std::getenv("UPDATER_BUILD_DIR"); dir != nullptr && *dir != '\0') {
    std::filesystem::path path = PathFromUtf8(dir);
    // Under Wine the folder arrives as a Unix path; Wine shows "/" as drive Z:.
    if (std::filesystem::path::preferred_separator == L'\\' && dir[0] == '/') {
      const std::filesystem::path onDriveZ = PathFromUtf8(std::string("Z:") + dir);
      if (std::filesystem::is_directory(onDriveZ)) path = onDriveZ;
    }
    return path.make_preferred();
  }
  return std::filesystem::path(os::ExecutablePath()).parent_path();
}

std::filesystem::path BuildProgram(const std::string& name) {
  std::string file = name;
  if (std::filesystem::path::preferred_separator == L'\\') file += ".exe";
  return BuildDir() / PathFromUtf8(file);
}

}  // namespace testing_support
