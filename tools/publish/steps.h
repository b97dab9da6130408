#pragma once
// The steps of one publication, in the order Publish runs them, and what they
// hand each other. Nothing served changes before the commit step.
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/publish.h"
#include "tools/publish/doc_root.h"
#include "tools/publish_manifest.h"
#include "tools/release_scan.h"
#include "tools/signing.h"
#include "tools/stamp.h"
#include "tools/transfer_names.h"

namespace tools::publishing {

// What the check step found: nothing has been written when it throws.
struct CheckedRelease {
  std::optional<std::string> gate;
  std::optional<SigningKey> key;
  std::vector<ReleaseFile> files;
};

// One release file and the name the server serves it under.
struct PlannedFile {
  const ReleaseFile* file;  // into CheckedRelease::files, which stays put from the plan on
  std::string serverName;
  std::string pathUtf8;  // catalogue path
};

// What the last publication left: its manifest, and the stamp this run hands out.
struct PreviousPublication {
  PublishManifest manifest;
  std::map<std::string, const ManifestEntry*> byPath;
  StampValue highest = 0;
  StampValue runStamp = 0;
  // The release document this run signs gets this sequence.
  std::uint64_t nextSequence = 0;
};

// A transfer file written to a temporary name, waiting for its rename.
struct Placement {
  std::string temporary;
  std::string serverName;
};

// Everything the commit step puts in place, already on disk under temporary
// names; an empty name means the served file is already as it should be.
struct StagedRelease {
  std::vector<Placement> placements;
  std::string gateTemporary;
  std::string documentTemporary;
  std::uint64_t sequence = 0;  // of the signed document; 0 when unsigned
  std::string catalogueTemporary;
  std::string manifestTemporary;
  PublishSummary summary;
};

// check.cpp: the folders, the options, the gate file, the key, the release files.
CheckedRelease CheckRelease(const PublishOptions& options);
// plan.cpp: a server name for every release file, refusing names that clash.
std::vector<PlannedFile> PlanServerNames(const std::vector<ReleaseFile>& files, Layout layout);
// previous.cpp: what the last publication left, and this run's stamp and sequence.
PreviousPublication ReadPrevious(const DocRoot& root, std::time_t now, bool signing);
// stage.cpp: every file that changes, written under a temporary name.
StagedRelease StageRelease(const PublishOptions& options, const CheckedRelease& checked,
                           const std::vector<PlannedFile>& plan, const PreviousPublication& previous,
                           const DocRoot& root, Temporaries& temporaries, std::time_t now, std::ostream& log);
// commit.cpp: the staged files renamed into place, transfer files before the catalogue.
void CommitRelease(Layout layout, const StagedRelease& staged, const DocRoot& root, Temporaries& temporaries);
// remove_stale.cpp: the transfer files no catalogue lists any more.
void RemoveStale(const std::vector<PlannedFile>& plan, const PreviousPublication& previous, const DocRoot& root,
                 PublishSummary& summary, std::ostream& log);

}  // namespace tools::publishing
