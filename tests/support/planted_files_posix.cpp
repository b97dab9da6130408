/*
 * Plants a FIFO or a symbolic link with the POSIX calls themselves, giving the call's error text
 * when it fails. The three questions about what a program of this build cannot do all answer
 * nullopt here.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "tests/support/planted_files.h"

namespace testing_support {

std::optional<std::string> PlantFifo(const std::filesystem::path& at) {
  if (::mkfifo(at.c_str(), 0644) == 0) return std::nullopt;
  return std::string("mkfifo: ") + std::strerror(errno);
}

std::optional<std::string> PlantSymlink(const std::filesystem::path& at, const std::filesystem::path& target) {
  std::error_code error;
  std::filesystem::create_symlink(target, at, error);
  if (!error) return std::nullopt;
  return "symlink: " + error.message();
}

std::optional<std::string> PlantEndlessDeviceLink(const std::filesystem::path& at) {
  return PlantSymlink(at, "/dev/zero");
}

void RemovePlanted(const std::filesystem::path& at) {
  std::error_code error;
  // std::filesystem::remove does not follow a symbolic link, so the link itself goes; the
  // error_code form leaves a missing path and any failure unreported.
  std::filesystem::remove(at, error);
}

std::optional<std::string> FifoOrDeviceCannotBeReplaced() { return std::nullopt; }

std::optional<std::string> DeletingALinkDeletesItsTarget() { return std::nullopt; }

std::optional<std::string> LinkToAFileLooksLikeTheFile() { return std::nullopt; }

}  // namespace testing_support
