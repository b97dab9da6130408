#pragma once
// The bytes of a release file as the stage step needs them: hashed, or
// compressed into a temporary transfer file; and whether a served transfer
// file is still the one the manifest recorded.
#include <cstdint>
#include <string>

#include "tools/publish/doc_root.h"
#include "tools/publish_manifest.h"
#include "tools/release_scan.h"

namespace tools::publishing {

struct ContentFacts {
  std::uint64_t size = 0;
  std::string sha256;
  // Of the transfer file, where one was written.
  std::uint64_t transferSize = 0;
  std::string transferSha256;
};

ContentFacts HashReleaseFile(const ReleaseFile& file);

// Compresses the file into a temporary file as it reads it; the facts are of
// the bytes actually published, even if the file changed since it was hashed.
ContentFacts WriteTransferTemporary(Temporaries& temporaries, const ReleaseFile& file, std::string& temporaryName);

// True when the served transfer file is still exactly the one this tool
// wrote and recorded: only such a file may be signed without writing it anew.
bool ServedAsRecorded(const DocRoot& root, const std::string& serverName, const ManifestEntry& recorded);

}  // namespace tools::publishing
