/*
 * Gathers in one pass over both lists the folders that catalogue lines name and the paths they
 * list, then looks through each of those folders for sibling temporary names and deletes the ones
 * no line lists.
 */
#include "update/leftovers.h"

#include <set>

#include "platform/os/files.h"
#include "update/difference.h"
#include "update/path_guard.h"

namespace updater {
namespace {

// Folders and names compared as the file system of either kind finds them.
std::u16string Comparable(std::u16string_view path) {
  // Slashes become backslashes and ASCII capitals lower case, so "Sub/A.tmp" and "sub\a.tmp" count
  // as the same listed file.
  std::u16string out(path);
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

}  // namespace

void RemoveReplacementLeftovers(const std::u16string& exePath, const TextList& work,
                                const TextList& current) {
  // The empty folder stands for the installation folder itself, which is therefore always
  // searched.
  std::set<std::u16string> folders{std::u16string()};  // relative, ending in a separator
  std::set<std::u16string> listed;
  for (const TextList* list : {&work, &current}) {
    for (const auto& line : list->lines()) {
      const std::u16string_view path = RelativePathOf(line);
      // A line without a "|" or whose path fails IsSafeRelativePath adds neither a folder to
      // search nor a name to spare.
      if (path.empty() || !IsSafeRelativePath(path)) continue;
      listed.insert(Comparable(path));
      const std::size_t slash = path.find_last_of(u"\\/");
      if (slash != std::u16string_view::npos) folders.emplace(path.substr(0, slash + 1));
    }
  }
  for (const auto& folder : folders) {
    for (const auto& name : os::ListFiles(exePath + folder)) {
      if (!os::IsSiblingTemporaryName(name) || listed.count(Comparable(folder + name)) != 0) continue;
      os::DeleteFileAt(exePath + folder + name);
    }
  }
}

}  // namespace updater
