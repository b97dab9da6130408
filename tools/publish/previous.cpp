// Reading what the last publication left (its manifest, the published
// catalogue's stamps and the signed document's sequence) and choosing this
// run's stamp and sequence above all of them. Reads only: a damaged manifest
// or a signed folder published without a key is refused with nothing written.
#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "tools/publish/steps.h"
#include "tools/zlib_stream.h"
#include "update/trust/release_document.h"

namespace tools::publishing {
namespace {

// The highest stamp the published catalogue shows: it still counts when the
// manifest was lost or could not be saved after the catalogue went out.
StampValue HighestCatalogueStamp(const DocRoot& root) {
  StampValue highest = 0;
  const auto compressed = root.ReadFile(std::string(kCatalogueFileName));
  if (!compressed) return highest;
  const auto text = ZlibInflate(*compressed);
  if (!text) return highest;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of("\r\n");
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    if (const auto value = ParseStamp(line.substr(bar + 1))) highest = std::max(highest, *value);
  }
  return highest;
}

}  // namespace

PreviousPublication ReadPrevious(const DocRoot& root, std::time_t now, bool signing) {
  PreviousPublication previous;
  if (const auto text = root.ReadFile(std::string(kManifestFileName))) {
    try {
      previous.manifest = ParseManifest(*text);
    } catch (const std::exception& error) {
      throw std::runtime_error("manifest " + root.Describe(std::string(kManifestFileName)) + " is damaged (" +
                               error.what() + "); move it away to publish every file afresh");
    }
  }
  previous.highest = std::max(previous.manifest.highestStamp, HighestCatalogueStamp(root));
  for (const ManifestEntry& entry : previous.manifest.entries) {
    previous.byPath.emplace(entry.path, &entry);
    if (const auto value = ParseStamp(entry.stamp)) previous.highest = std::max(previous.highest, *value);
  }
  previous.runStamp = NextStamp(previous.highest, now);

  // The published document's sequence counts too (a manifest may be lost),
  // and the clock: even a folder that lost both goes on above its past
  // sequences, which updaters would otherwise refuse as a replay.
  std::uint64_t highestSequence = previous.manifest.highestSequence;
  const std::string documentName(updater::kReleaseDocumentFileName);
  if (const auto text = root.ReadFile(documentName)) {
    if (!signing) {
      throw std::runtime_error(root.Describe(documentName) +
                               " holds a signed release: publish with --key, or remove it first to go back to "
                               "unsigned releases (updaters that hold a key then refuse every release)");
    }
    if (const auto published = updater::ReadReleaseDocument(*text).document) {
      highestSequence = std::max(highestSequence, published->sequence);
    }
  }
  previous.nextSequence = std::max<std::uint64_t>(highestSequence + 1, static_cast<std::uint64_t>(std::max<std::time_t>(now, 0)));
  return previous;
}

}  // namespace tools::publishing
