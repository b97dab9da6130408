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

// Fetches one entry, unpacking it as it arrives into a replacement beside
// the installed file, puts it in place once complete and checked, then adds
// its line to NewLFileDB under the UpdateLock and hands it to CommitRecords
// for FilesDB. Runs on worker threads. Never throws: false on any failure;
// an unpack or install failure also sets the run state to -1. A path that
// could leave the installation folder fails at once without a request. An
// installed file held by another process is tried again for about 2 s in
// all per entry. A first attempt cut short leaves in `attempt` what it
// received, which the second resumes when the server allows. Logs the
// outcome of the attempt with its reason.
bool DownloadFile(FormData& data, RunHost& host, const std::u16string& relativePath,
                  const std::u16string& serverBaseUrl, const std::u16string& exePath,
                  const std::u16string& catalogueLine, FileAttempt& attempt);

// Writes NewLFileDB to installation folder + "\FilesDB": a full atomic
// rewrite, or an append of the last line when the file is known to hold all
// lines before it. The caller holds the UpdateLock. Throws on failure.
void SaveLocalCatalogue(FormData& data, const std::u16string& exePath);

// Makes every line of NewLFileDB durable in FilesDB: syncs the folders of
// their files, then one append (or, when FilesDB does not match the list,
// one rewrite) and one sync for all lines added since the last commit.
// Called without the UpdateLock. With `wait` false it returns at once when
// another worker is committing (that worker takes the caller's line too),
// and leaves fewer than 64 lines that have waited under 100 ms for a later
// group: the commit after the last worker takes whatever is left. Returns
// the failure's reason, empty on success.
std::string CommitRecords(FormData& data, const std::u16string& exePath, bool wait);

}  // namespace updater
