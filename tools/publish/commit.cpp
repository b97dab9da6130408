// Commit step: the staged files are renamed into place, transfer files first,
// then the gate, the release document and the catalogue, each by one atomic
// rename, then the manifest. An updater sees the old catalogue or the new
// one, and the files the new one lists are all there before it appears. A
// failure before the catalogue's rename leaves the old catalogue served (what
// was renamed before stays; the rest of the staged files are removed); one
// after it leaves the new release served with the old manifest, and the next
// run still counts the stamps and sequence it published.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <stdexcept>

#include "tools/publish/steps.h"
#include "update/trust/release_document.h"

namespace tools::publishing {
namespace {

void CreateFolders(const DocRoot& root, const std::string& serverName) {
  for (const std::string& folder : ParentFolders(serverName)) {
    if (::mkdirat(root.fd(), folder.c_str(), 0755) == 0 || errno == EEXIST) {
      if (root.Kind(folder) == S_IFDIR) continue;
      throw std::runtime_error(root.Describe(folder) + ": cannot create the folder: a file is in the way");
    }
    ThrowErrno(root.Describe(folder) + ": cannot create the folder");
  }
}

// Updaters ask for the release document again only if it changed, by its
// ETag or Last-Modified; web servers derive both from the modification time
// in whole seconds (nginx: and the size). A document published within the
// same second as the one it replaces, with the same size, would look
// unchanged, so the new one is dated at least a second later.
void DateAfterPrevious(const DocRoot& root, const std::string& temporary, const std::string& finalName) {
  struct stat previous {};
  struct stat next {};
  if (::fstatat(root.fd(), finalName.c_str(), &previous, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return;
    ThrowErrno(root.Describe(finalName) + ": cannot read its date");
  }
  if (::fstatat(root.fd(), temporary.c_str(), &next, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno(root.Describe(temporary) + ": cannot read its date");
  }
  if (next.st_mtim.tv_sec > previous.st_mtim.tv_sec) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {previous.st_mtim.tv_sec + 1, 0}};
  if (::utimensat(root.fd(), temporary.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ThrowErrno(root.Describe(temporary) + ": cannot date it after the previous document");
  }
}

}  // namespace

void CommitRelease(Layout layout, const StagedRelease& staged, const DocRoot& root, Temporaries& temporaries) {
  std::set<std::string> touchedFolders{""};
  for (const Placement& placement : staged.placements) {
    if (layout == Layout::kWindows) {
      CreateFolders(root, placement.serverName);
      for (const std::string& folder : ParentFolders(placement.serverName)) touchedFolders.insert(folder);
    }
    temporaries.PutInPlace(placement.temporary, placement.serverName);
  }
  for (const std::string& folder : touchedFolders) root.SyncFolder(folder);
  if (!staged.gateTemporary.empty()) temporaries.PutInPlace(staged.gateTemporary, std::string(kGateFileName));
  // The document before the catalogue: updaters ask for the document first,
  // so one that got the new document almost always gets the new catalogue
  // too. Any mixed pair fails its hash check and installs nothing.
  if (!staged.documentTemporary.empty()) {
    const std::string documentName(updater::kReleaseDocumentFileName);
    DateAfterPrevious(root, staged.documentTemporary, documentName);
    temporaries.PutInPlace(staged.documentTemporary, documentName);
  }
  if (!staged.catalogueTemporary.empty()) {
    temporaries.PutInPlace(staged.catalogueTemporary, std::string(kCatalogueFileName));
  }
  root.SyncFolder("");
  if (!staged.manifestTemporary.empty()) {
    temporaries.PutInPlace(staged.manifestTemporary, std::string(kManifestFileName));
    root.SyncFolder("");
  }
}

}  // namespace tools::publishing
