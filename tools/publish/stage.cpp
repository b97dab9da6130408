// Stage step: every new or changed transfer file, the gate, the signed
// release document, the catalogue and the manifest are written to temporary
// files and synced. Nothing served changes here: a refusal, a read error or a
// full disk leaves the published state untouched, and the temporaries go
// when the run ends.
#include <sys/stat.h>

#include <optional>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/os/codepage.h"
#include "platform/os/unicode.h"
#include "tools/publish/release_content.h"
#include "tools/publish/steps.h"
#include "tools/zlib_stream.h"
#include "update/trust/release_document.h"

namespace tools::publishing {
namespace {

// One release file: an unchanged one keeps its stamp and its served transfer
// file (signed, only one the manifest vouches for); any other gets a new
// transfer file, and a new stamp when its content changed.
ManifestEntry StageFile(const PlannedFile& planned, const PreviousPublication& previous, Layout layout, bool signing,
                        const DocRoot& root, Temporaries& temporaries, StagedRelease& staged, std::ostream& log) {
  const ManifestEntry* before = nullptr;
  if (const auto found = previous.byPath.find(planned.pathUtf8); found != previous.byPath.end()) {
    before = found->second;
  }
  std::optional<ContentFacts> facts;
  if (before) {
    struct stat info {};
    if (::stat(planned.file->diskPath.c_str(), &info) == 0 && static_cast<std::uint64_t>(info.st_size) == before->size) {
      facts = HashReleaseFile(*planned.file);
    }
  }
  const bool sameContent = before && facts && facts->sha256 == before->sha256 && facts->size == before->size;
  ManifestEntry entry{planned.pathUtf8, "", 0, "", std::nullopt, ""};
  if (sameContent && root.Kind(planned.serverName) == S_IFREG &&
      (!signing || ServedAsRecorded(root, planned.serverName, *before))) {
    entry.stamp = before->stamp;
    entry.size = facts->size;
    entry.sha256 = facts->sha256;
    entry.transferSize = before->transferSize;
    entry.transferSha256 = before->transferSha256;
    ++staged.summary.unchanged;
    return entry;
  }
  if (layout == Layout::kWindows) {
    for (const std::string& folder : ParentFolders(planned.serverName)) {
      const mode_t kind = root.Kind(folder);
      if (kind != 0 && kind != S_IFDIR) {
        throw std::runtime_error(root.Describe(folder) + ": cannot create the folder: a file is in the way");
      }
    }
  }
  Placement placement{"", planned.serverName};
  const ContentFacts written = WriteTransferTemporary(temporaries, *planned.file, placement.temporary);
  staged.placements.push_back(placement);
  entry.size = written.size;
  entry.sha256 = written.sha256;
  entry.transferSize = written.transferSize;
  entry.transferSha256 = written.transferSha256;
  if (before && written.sha256 == before->sha256 && written.size == before->size) {
    // Only its transfer file was missing (or the layout changed): same content, same stamp.
    entry.stamp = before->stamp;
    ++staged.summary.unchanged;
    log << "restored " << planned.pathUtf8 << "\n";
  } else {
    entry.stamp = FormatStamp(previous.runStamp);
    staged.summary.stamp = entry.stamp;
    ++(before ? staged.summary.changed : staged.summary.added);
    log << (before ? "changed  " : "new      ") << planned.pathUtf8 << "\n";
  }
  return entry;
}

}  // namespace

StagedRelease StageRelease(const PublishOptions& options, const CheckedRelease& checked,
                           const std::vector<PlannedFile>& plan, const PreviousPublication& previous,
                           const DocRoot& root, Temporaries& temporaries, std::time_t now, std::ostream& log) {
  StagedRelease staged;
  PublishManifest next;
  next.layout = options.layout;
  next.highestSequence = previous.manifest.highestSequence;
  const bool signing = checked.key.has_value();
  updater::ReleaseDocument document;
  std::string catalogue;
  for (const PlannedFile& planned : plan) {
    ManifestEntry entry = StageFile(planned, previous, options.layout, signing, root, temporaries, staged, log);
    const std::string line = os::ToCodePage936(planned.file->cataloguePath + u"|" + os::Utf8ToUtf16(entry.stamp));
    catalogue += line + "\r\n";
    if (signing) {
      document.files.push_back({line, *entry.transferSize, entry.transferSha256, entry.size,
                                options.installWhole ? entry.sha256 : std::string()});
    }
    next.entries.push_back(std::move(entry));
  }
  // The run's stamp counts as handed out only when a file got it.
  next.highestStamp = staged.summary.stamp.empty() ? previous.highest : previous.runStamp;

  const std::string catalogueName(kCatalogueFileName);
  const std::string gateName(kGateFileName);
  const std::string manifestName(kManifestFileName);
  std::optional<std::string> gate = checked.gate;
  if (!gate && root.Kind(gateName) == 0) gate = "{}";
  if (gate && root.ReadFile(gateName) != gate) {
    staged.gateTemporary = temporaries.WriteBytes(*gate, "cannot write " + root.Describe(gateName));
  }
  const std::string compressedCatalogue = ZlibCompress(catalogue, 9);
  if (root.ReadFile(catalogueName) != compressedCatalogue) {
    staged.catalogueTemporary =
        temporaries.WriteBytes(compressedCatalogue, "cannot write " + root.Describe(catalogueName));
  }
  if (signing) {
    document.sequence = previous.nextSequence;
    document.published = now;
    if (options.validDays) document.expires = now + static_cast<std::time_t>(*options.validDays) * 86400;
    document.installWhole = options.installWhole;
    document.catalogueSize = compressedCatalogue.size();
    document.catalogueSha256 = crypto::ToHex(crypto::Sha256Of(compressedCatalogue));
    const std::string signedPart = updater::FormatSignedPart(document);
    const std::string documentName(updater::kReleaseDocumentFileName);
    staged.documentTemporary =
        temporaries.WriteBytes(updater::FormatReleaseDocument(signedPart, checked.key->Sign(signedPart)),
                               "cannot write " + root.Describe(documentName));
    next.highestSequence = document.sequence;
    staged.sequence = document.sequence;
  }
  const std::string manifestText = FormatManifest(next);
  if (root.ReadFile(manifestName) != manifestText) {
    staged.manifestTemporary = temporaries.WriteBytes(manifestText, "cannot write " + root.Describe(manifestName));
  }
  return staged;
}

}  // namespace tools::publishing
