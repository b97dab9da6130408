// Remove-stale step: once the new catalogue is in place, the transfer files
// of files that left the release (or changed their server name) are deleted,
// and the Windows-layout folders they leave empty. Never before: an updater
// holding the old catalogue may still be fetching them. A file that cannot be
// deleted is a warning only; the release is published either way.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/os/unicode.h"
#include "tools/publish/steps.h"

namespace tools::publishing {

void RemoveStale(const std::vector<PlannedFile>& plan, const PreviousPublication& previous, const DocRoot& root,
                 PublishSummary& summary, std::ostream& log) {
  std::set<std::string> currentNames;
  std::set<std::string> currentPaths;
  for (const PlannedFile& planned : plan) {
    currentNames.insert(planned.serverName);
    currentPaths.insert(planned.pathUtf8);
  }
  for (const ManifestEntry& entry : previous.manifest.entries) {
    const std::string oldName = TransferFileName(os::Utf8ToUtf16(entry.path), previous.manifest.layout);
    if (currentPaths.count(entry.path) == 0) {
      ++summary.removed;
      log << "removed  " << entry.path << "\n";
    }
    if (currentNames.count(oldName) != 0) continue;
    if (::unlinkat(root.fd(), oldName.c_str(), 0) != 0 && errno != ENOENT) {
      log << "warning: cannot remove the old transfer file " << root.Describe(oldName) << ": "
          << std::strerror(errno) << "\n";
      continue;
    }
    std::vector<std::string> folders = ParentFolders(oldName);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
      if (::unlinkat(root.fd(), folder->c_str(), AT_REMOVEDIR) != 0) break;  // not empty: still in use
    }
  }
}

}  // namespace tools::publishing
