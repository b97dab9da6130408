#pragma once
// The records of installed files in the local catalogue FilesDB: how a
// worker's line reaches the file, and how the file is written.
#include <string>
#include <vector>

#include "update/run/form_data.h"

namespace updater {

// Writes NewLFileDB to installation folder + "\FilesDB": a full atomic
// rewrite, or an append of the last line when the file is known to hold all
// lines before it. The caller holds the UpdateLock, and no worker is
// recording (RecordInstalledFile writes the same file). Throws on failure.
void SaveLocalCatalogue(FormData& data, const std::u16string& exePath);

// Records one installed file: its catalogue line joins NewLFileDB and is
// made durable in FilesDB, after a sync of `folder`, where the file was
// renamed into place. Returns once that line is durable, or once writing it
// failed; the failure's reason, empty on success. A failed line is in
// neither NewLFileDB nor FilesDB, so a second attempt records it once.
// Called by a worker, without the UpdateLock; never throws.
std::string RecordInstalledFile(FormData& data, const std::u16string& exePath, const std::u16string& catalogueLine,
                                const std::u16string& folder);

// The same for several files installed one after the other by one worker:
// their lines go in one commit, in this order. Returns each one's failure
// reason, empty on success (a commit succeeds or fails for all of them).
struct InstalledFile {
  std::u16string line;
  std::u16string folder;
};
std::vector<std::string> RecordInstalledFiles(FormData& data, const std::u16string& exePath,
                                              const std::vector<InstalledFile>& files);

}  // namespace updater
