#pragma once
// What the publishing tool remembers between runs, kept beside its output:
// each published file's content hash and stamp, and the highest stamp ever
// handed out, so an unchanged file keeps its stamp and a changed or returning
// one gets a greater one. It holds nothing secret; its name ends in no
// ".html", so no updater URL ever reaches it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/stamp.h"
#include "tools/transfer_names.h"

namespace tools {

inline constexpr std::string_view kManifestFileName = ".publish-manifest";

struct ManifestEntry {
  std::string path;    // catalogue path, "\" separated, UTF-8
  std::string stamp;
  std::uint64_t size = 0;
  std::string sha256;  // lower-case hex
  // The transfer file as this tool wrote it: a signed release signs what is
  // served, and only a served file that still matches this record is taken
  // as it is. Empty when unknown (a manifest of an older version).
  std::optional<std::uint64_t> transferSize;
  std::string transferSha256;
};

struct PublishManifest {
  Layout layout = Layout::kLinux;
  StampValue highestStamp = 0;
  // The highest release document sequence this folder published (0: none).
  std::uint64_t highestSequence = 0;
  std::vector<ManifestEntry> entries;
};

std::string FormatManifest(const PublishManifest& manifest);
// Throws std::runtime_error saying which line is damaged.
PublishManifest ParseManifest(std::string_view text);

}  // namespace tools
