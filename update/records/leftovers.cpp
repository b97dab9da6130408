/*
 * Deletes the atomic replace's temporary files that no catalogue line accounts for. ListedPaths
 * gathers the safe relative paths of two lists in a case- and separator-folded form, plus each
 * path's folder as written. RemoveReplacementLeftovers walks those folders and deletes a
 * sibling-temporary name only when neither the listed paths nor `spared` holds it.
 */
#include "update/records/leftovers.h"

#include "platform/os/files.h"
#include "update/records/difference.h"
#include "update/records/path_guard.h"

namespace updater {

std::u16string ComparablePath(std::u16string_view path) {
  std::u16string out(path);
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
    // Only ASCII letters fold, so "A\B.TXT" and "a/b.txt" compare equal while non-ASCII letters
    // keep their case.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

ListedPaths::ListedPaths(const TextList& work, const TextList& current) {
  for (const TextList* list : {&work, &current}) {
    for (const auto& line : list->lines()) {
      const std::u16string_view path = RelativePathOf(line);
      if (path.empty() || !IsSafeRelativePath(path)) continue;
      paths_.insert(ComparablePath(path));
      const std::size_t slash = path.find_last_of(u"\\/");
      if (slash != std::u16string_view::npos) folders_.emplace(path.substr(0, slash + 1));
    }
  }
}

bool ListedPaths::Lists(std::u16string_view relativePath) const { return paths_.count(ComparablePath(relativePath)) != 0; }

void RemoveReplacementLeftovers(const std::u16string& exePath, const ListedPaths& listed,
                                const std::set<std::u16string>& spared) {
  for (const auto& folder : listed.Folders()) {
    for (const auto& name : os::ListFiles(exePath + folder)) {
      if (!os::IsSiblingTemporaryName(name) || listed.Lists(folder + name)) continue;
      if (spared.count(ComparablePath(folder + name)) != 0) continue;
      os::DeleteFileAt(exePath + folder + name);
    }
  }
}

}  // namespace updater
