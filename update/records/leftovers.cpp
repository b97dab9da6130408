#include "update/records/leftovers.h"

#include "platform/os/files.h"
#include "update/records/difference.h"
#include "update/records/path_guard.h"

namespace updater {
namespace {

std::u16string Comparable(std::u16string_view path) {
  std::u16string out(path);
  for (char16_t& c : out) {
    if (c == u'/') c = u'\\';
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

}  // namespace

ListedPaths::ListedPaths(const TextList& work, const TextList& current) {
  for (const TextList* list : {&work, &current}) {
    for (const auto& line : list->lines()) {
      const std::u16string_view path = RelativePathOf(line);
      if (path.empty() || !IsSafeRelativePath(path)) continue;
      paths_.insert(Comparable(path));
      const std::size_t slash = path.find_last_of(u"\\/");
      if (slash != std::u16string_view::npos) folders_.emplace(path.substr(0, slash + 1));
    }
  }
}

bool ListedPaths::Lists(std::u16string_view relativePath) const { return paths_.count(Comparable(relativePath)) != 0; }

void RemoveReplacementLeftovers(const std::u16string& exePath, const ListedPaths& listed) {
  for (const auto& folder : listed.Folders()) {
    for (const auto& name : os::ListFiles(exePath + folder)) {
      if (!os::IsSiblingTemporaryName(name) || listed.Lists(folder + name)) continue;
      os::DeleteFileAt(exePath + folder + name);
    }
  }
}

}  // namespace updater
