#pragma once
// Bringing one catalogue entry into the installation.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/pipeline.h"
#include "update/download/incoming_file.h"
#include "update/run/form_data.h"


namespace updater {

// The file URL: base URL + "/" + HttpFormEncode(relative path in the ANSI
// code page) + ".html".
std::u16string FileUrl(const std::u16string& serverBaseUrl, const std::u16string& relativePath);

// One catalogue entry: its line and where it goes.
struct FileEntry {
  std::u16string line;
  std::u16string relativePath;
  std::u16string serverBaseUrl;
  std::u16string exePath;
};

// One catalogue entry's attempts: which one this is, and how much of the
// wait for a held installed file the earlier ones have used.
struct FileAttempt {
  int number = 1;
  std::size_t heldPausesUsed = 0;
  // What a cut-off attempt received, for the next one to resume; the sink
  // of the attempt under way.
  std::unique_ptr<IncomingFile> incoming;
  // Where this attempt asked the body to go on from, when it resumes.
  std::optional<std::uint64_t> resumeFrom;
  std::chrono::steady_clock::time_point started;
  // A cut after progress goes on within this attempt (see
  // ContinuationAllowed): how many tries went on so far, how many of the
  // last ones in a row brought little, the bytes this attempt's answers
  // brought, and whether the next try is a continuation.
  int continuations = 0;
  int smallInARow = 0;
  std::uint64_t fetched = 0;
  // The most transfer-file bytes this attempt has held at once: an answer
  // that starts the file over brings progress only past it.
  std::uint64_t highWater = 0;
  bool continueDue = false;
  const SignedFile* signedFile = nullptr;
  // Put in place, its record not written yet: where it lies, and its log
  // line up to the time and after it.
  bool recordDue = false;
  std::u16string folder;
  std::string outcomeLog;
  std::string route;
};

// Readies an attempt at one entry: its request (the file URL, and the range
// to go on from what a cut answer left) and the sink its body goes
// into, which unpacks it as it arrives into a replacement beside the
// installed file. False when the attempt fails without a request, logged:
// a path that could leave the installation folder, a line a signed run
// does not list. Runs on worker threads; never throws.
bool PrepareFileAttempt(FormData& data, const FileEntry& entry, FileAttempt& attempt, http::PipelineRequest& request);

// Ends an attempt once its answer came: puts the file in place once
// complete and checked, then records its line in FilesDB
// (RecordInstalledFile), a line that cannot be written failing the attempt;
// in a release installed whole, leaves it staged instead. Never throws:
// false on any failure; an unpack or install failure also sets the run
// state to -1. An installed file held by another process is tried again for
// about 2 s in all per entry. An answer cut short after progress leaves in
// `attempt` what it received and, within the bounds above, marks the
// attempt to go on (continueDue); otherwise a first attempt cut short
// leaves what it received for the second, which resumes when the server
// allows. Logs
// the outcome of the attempt with its reason.
// With `recordNow` false, a file put in place returns with its record due
// (attempt.recordDue): the caller records it, with others
// (RecordInstalledFiles), and ends the attempt with AfterRecord.
bool FinishFileAttempt(FormData& data, RunHost& host, const FileEntry& entry, FileAttempt& attempt,
                       const http::Result& response, bool recordNow = true);

// How far an attempt goes on after cuts: each answer must take the file
// past the most it held before; three in a row that take it less than
// kSmallContinuationBytes further end it, as do answers of more than twice
// the transfer file (its size as signed or announced, else the most held)
// and kMostContinuations continuations. A run that takes no more files
// continues nothing: the second attempt goes, as before.
inline constexpr std::uint64_t kSmallContinuationBytes = 64 * 1024;
inline constexpr int kMostSmallContinuations = 3;
inline constexpr int kMostContinuations = 1000;

// Ends an attempt whose file was put in place, once its record was written
// or failed (`recordFailure` non-empty: the attempt fails); logs it.
bool AfterRecord(FileAttempt& attempt, const std::string& recordFailure);

}  // namespace updater
