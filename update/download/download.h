#pragma once
// Bringing one catalogue entry into the installation.
#include <cstddef>
#include <memory>
#include <string>

#include "update/download/incoming_file.h"
#include "update/run/form_data.h"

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
// the installed file, puts it in place once complete and checked, then records
// its line in FilesDB (RecordInstalledFile): a line that cannot be written
// fails the call. Runs on worker threads. Never throws: false on any failure;
// an unpack or install failure also sets the run state to -1. A path that
// could leave the installation folder fails at once without a request. An
// installed file held by another process is tried again for about 2 s in
// all per entry. A first attempt cut short leaves in `attempt` what it
// received, which the second resumes when the server allows. Logs the
// outcome of the attempt with its reason.
bool DownloadFile(FormData& data, RunHost& host, const std::u16string& relativePath,
                  const std::u16string& serverBaseUrl, const std::u16string& exePath,
                  const std::u16string& catalogueLine, FileAttempt& attempt);

}  // namespace updater
