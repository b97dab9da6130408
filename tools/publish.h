#pragma once
// Publishing a release into a web server's folder for the updater: one
// compressed transfer file per release file, the compressed server catalogue
// and the static gate response, written so that an updater starting at any
// moment sees either the old or the new catalogue with all of its files.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/transfer_names.h"

namespace tools {

struct PublishOptions {
  std::filesystem::path releaseDir;
  std::filesystem::path docRoot;
  Layout layout = Layout::kLinux;
  // A JSON object to answer the gate with; without it a missing index.html
  // becomes "{}" and an existing one is kept.
  std::optional<std::filesystem::path> gateFile;
  // UTC seconds; time() when empty.
  std::function<std::time_t()> clock;
  // With a private key the release is signed: the release document
  // SFilesDB.sig.html is written beside the catalogue.
  std::optional<std::filesystem::path> privateKey;
  // The signed document expires this many days after publication; never without.
  std::optional<int> validDays;
  // Signed releases only: the document (format 2) asks updaters to install
  // the release's new files all at once or none of them. Updaters that read
  // only format 1 refuse such a document rather than install file by file.
  bool installWhole = false;
  // Signed releases only: once the release is published, this file gets the
  // document's sequence in the form of the updater's FilesDB.seq, to ship in
  // the installer so that a new installation refuses every older release.
  std::optional<std::filesystem::path> sequenceFile;
};

struct PublishSummary {
  int added = 0;
  int changed = 0;
  int unchanged = 0;
  int removed = 0;
  std::string stamp;  // given to the added and changed files; empty when there were none
  std::uint64_t sequence = 0;  // of the signed release document; 0 when unsigned
};

// Throws std::runtime_error naming the file and the reason. On a refusal or a
// failure before the new catalogue is in place the published state is as it was.
PublishSummary Publish(const PublishOptions& options, std::ostream& log);

// The command line of updater-publish: returns the exit code.
int PublishCommand(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace tools
