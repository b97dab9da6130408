/*
 * Runs one attempt at a catalogue entry in two halves around a request the caller sends.
 * PrepareFileAttempt refuses paths that could leave the installation folder and lines a signed run
 * does not list, builds the file URL, and either keeps the IncomingFile a cut answer left, asking
 * for the rest with range headers, or makes a fresh one. FinishFileAttempt reads the answer: a
 * failure is classed by its body fault and then continues within the attempt, keeps its bytes for
 * a second attempt or drops them; a success is staged or installed, then recorded at once or left
 * to the caller, which ends it with AfterRecord. FileAttempt carries every piece of state between
 * these calls.
 */
#include "update/download/download.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/http/http_client.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/url_cache.h"
#include "update/download/held_file_retry.h"
#include "update/download/http_form_encode.h"
#include "update/log/run_log.h"
#include "update/records/installed_records.h"
#include "update/records/path_guard.h"
#include "update/run/installation.h"
#include "update/run/self_update.h"
#include "update/run/whole_release.h"

namespace updater {
namespace {

// Whole milliseconds on the steady clock since `since`, as text for the log's ms= field.
std::string Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

// The path goes to the ANSI code page before escaping, so "a b\c.dll" becomes "a+b%5Cc.dll" before
// the suffix is added.
std::u16string FileUrl(const std::u16string& serverBaseUrl, const std::u16string& relativePath) {
  const std::string encoded = HttpFormEncode(os::ToAnsi(relativePath));
  // Widening byte by byte is exact because HttpFormEncode yields only ASCII characters.
  return serverBaseUrl + u"/" + std::u16string(encoded.begin(), encoded.end()) + names::kTransferSuffix;
}

bool PrepareFileAttempt(FormData& data, const FileEntry& entry, FileAttempt& attempt, http::PipelineRequest& request) {
  // Stamped before any check; FinishFileAttempt and AfterRecord measure the attempt's ms= from
  // here.
  attempt.started = std::chrono::steady_clock::now();
  const std::string logName = RunLog::Text(entry.relativePath) + " attempt=" + std::to_string(attempt.number);
  try {
    if (!IsSafeRelativePath(entry.relativePath)) {
      RunLog::Write("file", logName + " failed: refused path, it could leave the installation folder");
      return false;
    }
    // A signed run takes only lines the publisher signed, byte for byte.
    attempt.signedFile = nullptr;
    if (data.SignedFiles) {
      attempt.signedFile = data.SignedFiles->Find(os::ToAnsi(entry.line));
      if (!attempt.signedFile) {
        RunLog::Write("file", logName + " failed: verification: catalogue line not in the signed release");
        return false;
      }
    }
    request.url = FileUrl(entry.serverBaseUrl, entry.relativePath);
    // The request object can come from an earlier attempt, so its headers are cleared before any
    // Range is set.
    request.headers.clear();
    // The body is unpacked into the installed file's replacement as it
    // arrives. A first attempt cut short left what it had: ask for the rest.
    std::unique_ptr<IncomingFile>& incoming = attempt.incoming;
    // Cleared on every attempt: FinishFileAttempt treats a set value as "this attempt asked to
    // resume".
    attempt.resumeFrom.reset();
    if (incoming && incoming->CanResume()) {
      request.headers = incoming->ResumeHeaders();
      attempt.resumeFrom = incoming->Received();
    } else {
      // The old sink is dropped before the new one is made, so its destructor deletes its partial
      // replacement file first.
      incoming.reset();
      incoming = std::make_unique<IncomingFile>(InstallPath(entry.exePath, entry.relativePath), attempt.signedFile);
    }
  } catch (const std::exception& e) {
    RunLog::Write("file", logName + " failed: " + e.what());
    // Whatever was kept is dropped on an exception, so a later attempt starts from nothing.
    attempt.incoming.reset();
    return false;
  }
  return true;
}

namespace {

// Whether a cut attempt goes on; why not, when it does not.
std::string WhyNotContinued(FileAttempt& attempt, const IncomingFile& incoming) {
  const std::uint64_t held = incoming.Received();
  // Progress counts only bytes past the most ever held: with highWater 200 KiB, holding 300 KiB
  // gives 100 KiB, while a restarted answer holding 150 KiB gives 0.
  const std::uint64_t progress = held > attempt.highWater ? held - attempt.highWater : 0;
  attempt.highWater = std::max(attempt.highWater, held);
  if (progress == 0) return "no new bytes";
  // The counter goes back to zero after any answer bringing at least 64 KiB, so only consecutive
  // small answers end the attempt.
  attempt.smallInARow = progress < kSmallContinuationBytes ? attempt.smallInARow + 1 : 0;
  if (attempt.smallInARow >= kMostSmallContinuations) {
    return std::to_string(kMostSmallContinuations) + " answers in a row under " +
           std::to_string(kSmallContinuationBytes) + " new bytes";
  }
  if (attempt.continuations >= kMostContinuations) {
    return std::to_string(kMostContinuations) + " continuations";
  }
  // The bound uses the signed transfer size, else the announced size, else the most held; with a
  // size of 1000000, fetched 2000002 gives 1000001 and stops.
  std::uint64_t size = attempt.signedFile ? attempt.signedFile->transferSize : incoming.TotalSize().value_or(0);
  if (size == 0) size = attempt.highWater;
  if (attempt.fetched / 2 > size) return "answers of more than twice the file";
  // Empty means the attempt goes on.
  return {};
}

}  // namespace

bool FinishFileAttempt(FormData& data, RunHost& host, const FileEntry& entry, FileAttempt& attempt,
                       const http::Result& response, bool recordNow) {
  const std::u16string& relativePath = entry.relativePath;
  const std::u16string& exePath = entry.exePath;
  const std::string logName = RunLog::Text(relativePath) + " attempt=" + std::to_string(attempt.number);
  const SignedFile* signedFile = attempt.signedFile;
  const std::u16string fileUrl = FileUrl(entry.serverBaseUrl, relativePath);
  const std::u16string temporaryPath = LocalPath(exePath, relativePath + names::kTransferSuffix);
  const std::u16string installPath = InstallPath(exePath, relativePath);
  const auto started = attempt.started;
  std::unique_ptr<IncomingFile>& incoming = attempt.incoming;
  const bool resuming = attempt.resumeFrom.has_value();
  const bool ownProgram = IsOwnProgramPath(data, relativePath);
  const std::uint64_t resumeFrom = attempt.resumeFrom.value_or(0);
  // Bytes count toward the run's totals whatever the outcome.
  data.Totals.bytes.fetch_add(static_cast<long long>(response.bytes));

  std::string figures = RunLog::Url(fileUrl) + " status=" + std::to_string(response.status) +
                        " bytes=" + std::to_string(response.bytes);
  if (response.pipelined) figures += " pipelined";
  if (response.resent > 0) figures += " resent=" + std::to_string(response.resent);
  // Summed over every continuation, for the twice-the-file bound in WhyNotContinued.
  attempt.fetched += response.bytes;
  if (resuming) {
    // The sink tells which happened: the server resumed, sent the whole file again, or neither
    // yet.
    const char* const resumedAt = attempt.continuations > 0 ? " continued-at=" : " resumed-at=";
    figures += incoming->Resumed()     ? resumedAt + std::to_string(resumeFrom)
               : incoming->Restarted() ? " range not honoured, whole file"
                                       : " range asked from " + std::to_string(resumeFrom);
  }
  // Captures `figures` by reference, so text added later, such as the reason for not continuing,
  // reaches the log.
  const auto fail = [&](const std::string& what) {
    RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) + " failed: " + what +
                              RunLog::Via(response.route, response.routeSource));
    return false;
  };

  std::string failure;
  std::u16string stagedPath;
  if (!response) {
    // A fault found in the body is more specific than the transport's error, so it is preferred
    // when set.
    failure = incoming->Fault() == BodyFault::None ? response.error : incoming->FaultReason();
  } else if (data.Whole || ownProgram) {
    // A whole release installs nothing yet: the file waits, checked and
    // durable, under its own name beside the installed one. So does the
    // running program's own file, which cannot be replaced while it runs.
    failure = incoming->Stage(stagedPath);
  } else {
    // The retry writes through to attempt.heldPausesUsed, so the pause budget is shared by all
    // attempts at this entry.
    HeldFileRetry retry(relativePath, attempt.heldPausesUsed);
    failure = incoming->Install([&](const std::string& why) { return retry.PauseAfter(why); });
  }
  if (!failure.empty()) {
    // Unpack and output faults stop the whole run and verification ends this entry; every other
    // fault falls through to the continue-or-keep decision.
    switch (incoming->Fault()) {
      case BodyFault::Unpack:
      case BodyFault::Output: {
        // The stream or the file system failed, not the connection: the
        // other workers stop after their current entry.
        data.Tag.store(RunState::StopTaking);
        const bool unpack = incoming->Fault() == BodyFault::Unpack;
        incoming.reset();
        return fail((unpack ? "unpack: " : "install: ") + failure);
      }
      case BodyFault::Verification:
        incoming.reset();
        return fail("verification: " + failure);
      default:
        break;
    }
    std::string notContinued = "the run takes no more files";
    // WhyNotContinued runs, and advances its counters, only when the bytes can be resumed and the
    // run still takes files; otherwise notContinued keeps its first text.
    if (incoming->CanResume() && data.Tag.load() != RunState::StopTaking &&
        (notContinued = WhyNotContinued(attempt, *incoming)).empty()) {
      // Cut after progress: the attempt goes on where it stopped, on a new
      // connection, without using the second attempt.
      attempt.continueDue = true;
      ++attempt.continuations;
      RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) + " cut: " + failure +
                                " kept=" + std::to_string(incoming->Received()) + ", continued" +
                                RunLog::Via(response.route, response.routeSource));
      return false;
    }
    if (incoming->CanResume()) figures += " not continued: " + notContinued;
    // Only a first attempt keeps its bytes; after the second the sink is dropped and its
    // replacement deleted.
    if (attempt.number == 1 && incoming->CanResume()) {
      figures += " kept=" + std::to_string(incoming->Received());
    } else {
      incoming.reset();
    }
    return fail("request: " + failure);
  }
  os::DeleteUrlCacheEntry(fileUrl);

  {
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    try {
      // A status that cannot be shown is only logged; the file is already in place.
      SetStatusLocked(data, u"更新 " + relativePath + u" 文件成功");
    } catch (const std::exception& e) {
      RunLog::Write("file", logName + " status not shown: " + e.what());
    }
  }
  // Woken after the lock is released.
  host.Wake();
  // Stage has already taken the replacement's path, so dropping the sink here deletes nothing
  // staged.
  incoming.reset();
  // Earlier versions stored the compressed download beside its file and
  // left it after a failure; it has no use now, unless the release holds a
  // file of that name.
  if (!data.CataloguePaths.Lists(relativePath + names::kTransferSuffix)) os::DeleteFileAt(temporaryPath);
  const std::size_t folderEnd = installPath.find_last_of(u"\\/");
  if (ownProgram && !data.Whole) {
    // Recorded by the new program once it has taken the name.
    if (const std::string kept = KeepStagedProgram(data, stagedPath, entry.line); !kept.empty()) {
      data.Tag.store(RunState::StopTaking);
      return fail("install: the new program cannot be kept: " + kept);
    }
    RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) +
                              " staged; the updater takes the new program at exit" +
                              RunLog::Via(response.route, response.routeSource));
    return true;
  }
  if (data.Whole) {
    // With no separator in the path, folderEnd is npos and npos + 1 wraps to 0, so the whole
    // staged path is kept.
    RecordStagedFile(data, {entry.line, signedFile->transferSha256, signedFile->unpackedSize,
                            stagedPath.substr(folderEnd + 1)});
    RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) + " staged" +
                              RunLog::Via(response.route, response.routeSource));
    return true;
  }
  // Kept for the commit group's folder sync; a path without a separator uses the installation
  // folder.
  attempt.folder = folderEnd == std::u16string::npos ? exePath : installPath.substr(0, folderEnd);
  // The log line stops at "ms=" so AfterRecord can add the time measured once the record is
  // written.
  attempt.outcomeLog = logName + " " + figures + " ms=";
  attempt.route = RunLog::Via(response.route, response.routeSource);
  if (!recordNow) {
    attempt.recordDue = true;
    return true;
  }
  return AfterRecord(attempt, RecordInstalledFile(data, exePath, entry.line, attempt.folder));
}

bool AfterRecord(FileAttempt& attempt, const std::string& recordFailure) {
  // Cleared first, so the attempt counts as ended whether the record was written or not.
  attempt.recordDue = false;
  if (!recordFailure.empty()) {
    RunLog::Write("file", attempt.outcomeLog + Milliseconds(attempt.started) +
                              " failed: installed but not recorded in FilesDB: " + recordFailure + attempt.route);
    return false;
  }
  RunLog::Write("file", attempt.outcomeLog + Milliseconds(attempt.started) + " installed" + attempt.route);
  return true;
}

}  // namespace updater
