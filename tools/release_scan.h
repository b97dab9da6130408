#pragma once
// The release folder as the updater will see it: every regular file below it,
// with the path the catalogue gives it. Anything the updater could not
// install faithfully is refused here, before a byte is published.
#include <filesystem>
#include <string>
#include <vector>

namespace tools {

struct ReleaseFile {
  std::filesystem::path diskPath;
  std::string displayPath;      // relative, "/" separated, as named on disk (UTF-8)
  std::u16string cataloguePath; // relative, "\" separated
};

// Sorted by catalogue path (UTF-16 code units). Only regular files are taken:
// a symbolic link, device, pipe or socket is refused rather than skipped, so
// the catalogue never silently lacks a file. Throws std::runtime_error naming
// the entry and the reason.
std::vector<ReleaseFile> ScanRelease(const std::filesystem::path& releaseDir);

}  // namespace tools
