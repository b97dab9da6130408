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
    temporaries.PutInPlace(staged.documentTemporary, std::string(updater::kReleaseDocumentFileName));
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
