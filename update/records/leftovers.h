#pragma once
// Temporary files that an interrupted run or an earlier version left behind.
#include <set>
#include <string>
#include <string_view>

#include "update/records/text_list.h"

namespace updater {

// The relative paths that catalogue lines name, compared as the file system
// of either kind compares names (either separator, any case), so that no
// file a release holds is taken for a leftover.
class ListedPaths {
 public:
  ListedPaths() = default;
  // The lines of `work` and `current`; unsafe and empty paths are left out.
  ListedPaths(const TextList& work, const TextList& current);
  bool Lists(std::u16string_view relativePath) const;
  // Their folders, relative, each ending in a separator; "" for the
  // installation folder itself, always present.
  const std::set<std::u16string>& Folders() const { return folders_; }

 private:
  std::set<std::u16string> paths_;
  std::set<std::u16string> folders_{std::u16string()};
};

// A relative path in the form names are compared in (either separator, any case).
std::u16string ComparablePath(std::u16string_view path);

// Deletes the atomic replace's temporary files (os::IsSiblingTemporaryName)
// in the installation folder and in every folder that a catalogue line of
// `work` or `current` names, except a file that one of those lines names
// itself and the staged files of a whole release in `spared` (relative
// paths in ComparablePath form). Nothing else is touched. Runs before any
// worker starts.
void RemoveReplacementLeftovers(const std::u16string& exePath, const ListedPaths& listed,
                                const std::set<std::u16string>& spared = {});

}  // namespace updater
