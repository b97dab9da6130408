#pragma once
// The files of a whole release that arrived and were checked but are not
// installed yet: "FilesDB.stage" beside FilesDB. Each staged file lies
// beside the file it will replace under a sibling temporary name; the list
// remembers which release line it holds, so that the next run fetches only
// what is still missing, while the signed document lists it unchanged.
//
//   rer-stage 1
//   <transfer sha256> <unpacked size> <staged name> <catalogue line, UTF-8>
//
// Lines end in LF; a staged file's line is written only after its content is
// durable, so a line that survived names content that did too. Lines are
// appended as files arrive; a last line cut off by a crash is ignored.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/files.h"

namespace updater {

struct StagedFile {
  std::u16string catalogueLine;
  std::string transferSha256;
  std::uint64_t unpackedSize = 0;
  // The staged file's own name, in the folder of the file it replaces.
  std::u16string stagedName;
};

// One line of the list, with its LF.
std::string FormatStagedLine(const StagedFile& file);
// The lines that read as staged files, in order; `unreadable` counts the rest.
std::vector<StagedFile> ParseStageList(std::string_view text, std::size_t& unreadable);

// The list file of a run: created fresh with what is kept from the last
// run, then one line per file as it is staged. Never throws from Add: a
// line that cannot be written only costs the next run a download.
class StageList {
 public:
  // Replaces the list with `kept` (atomically). Throws os::Error.
  StageList(std::u16string path, const std::vector<StagedFile>& kept);
  // Appends one line; false with the reason when it could not.
  bool Add(const StagedFile& file, std::string& reason);
  // Makes every line durable; false with the reason when it could not.
  bool Sync(std::string& reason);

 private:
  std::u16string path_;
  std::unique_ptr<os::Writer> appender_;
};

inline constexpr std::string_view kStageListHeader = "rer-stage 1\n";

}  // namespace updater
