#pragma once
// Bringing one catalogue entry into the installation.
#include <cstddef>
#include <memory>
#include <string>

#include "update/form_data.h"
#include "update/incoming_file.h"

namespace http {
class ConnectionCache;
}

namespace updater {

// The file URL: base URL + "/" + HttpFormEncode(relative path in the ANSI
// code page) + ".html".
std::u16string FileUrl(const std::u16string& serverBaseUrl, const std::u16string& relativePath);

// One catalogue entry's attempts: which one this is, and how much of the
// wait for a held installed file the earlier ones have used.
struct FileAttempt {
  int number = 1;
  std::size_t heldPausesUsed = 0;
  // The worker's kept connection to the server; nullptr: one per request.
  http::ConnectionCache* connections = nullptr;
  // What a cut-off attempt received, for the next one to resume.
  std::unique_ptr<IncomingFile> incoming;
};

// Fetches, unpacks and installs one entry, then records its line in
// NewLFileDB and FilesDB under the UpdateLock. Runs on worker threads. Never
// throws: false on any failure; an unpack or install failure also sets the
// run state to -1. A path that could leave the installation folder fails at
// once without a request. An installed file held by another process is tried
// again for about 2 s in all per entry. Logs the outcome of the attempt with
// its reason.
bool DownloadFile(FormData& data, RunHost& host, const std::u16string& relativePath,
                  const std::u16string& serverBaseUrl, const std::u16string& exePath,
                  const std::u16string& catalogueLine, FileAttempt& attempt);

// Writes NewLFileDB to installation folder + "\FilesDB": a full atomic
// rewrite, or an append of the last line when the file is known to hold all
// lines before it. The caller holds the UpdateLock. Throws on failure.
void SaveLocalCatalogue(FormData& data, const std::u16string& exePath);

// Makes every line of NewLFileDB durable in FilesDB: one append (or, when
// FilesDB does not match the list, one rewrite) and one sync for all lines
// added since the last commit. Called without the UpdateLock. With `wait`
// false it returns at once when another worker is committing: that worker
// takes the caller's line too. Returns the failure's reason, empty on
// success.
std::string CommitRecords(FormData& data, const std::u16string& exePath, bool wait);

}  // namespace updater
