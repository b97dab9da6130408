#pragma once
// What someone else may put under a fixed name of an installation folder
// where ordinary users may create files: a FIFO, or a symbolic link (to a
// file outside the folder, to a device that reads without end, to nowhere).
// Each returns nullopt once it is there, else why this system cannot make
// it; the test then skips that case and says why.
#include <filesystem>
#include <optional>
#include <string>

namespace testing_support {

std::optional<std::string> PlantFifo(const std::filesystem::path& at);
std::optional<std::string> PlantSymlink(const std::filesystem::path& at, const std::filesystem::path& target);
// A link to /dev/zero.
std::optional<std::string> PlantEndlessDeviceLink(const std::filesystem::path& at);

// Removes whatever is at `at` (the planted thing itself, never what a link
// leads to); nothing when there is nothing.
void RemovePlanted(const std::filesystem::path& at);

// Why a program of this build cannot remove a FIFO or a link to a device,
// nor rename a file over one (nullopt where it can).
std::optional<std::string> FifoOrDeviceCannotBeReplaced();

// Why a program of this build that deletes a symbolic link to a file
// deletes that file instead (nullopt where the link itself goes).
std::optional<std::string> DeletingALinkDeletesItsTarget();

// Why a program of this build cannot tell a symbolic link to a regular file
// from that file (its system follows the link before the program sees
// anything); nullopt where it can.
std::optional<std::string> LinkToAFileLooksLikeTheFile();

}  // namespace testing_support
