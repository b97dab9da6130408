#include "update/download.h"

#include <chrono>
#include <memory>
#include <set>

#include "platform/http/http_client.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/url_cache.h"
#include "update/http_form_encode.h"
#include "update/installation.h"
#include "update/path_guard.h"
#include "update/run_log.h"

namespace updater {
namespace {

// Writes a sibling temporary of `path` through `produce`, makes it durable
// and only then puts it in place, so a crash or a failure leaves the old
// content or the new one, never a mix.
template <typename Produce>
void ReplaceAtomically(const std::u16string& path, Produce&& produce) {
  os::SiblingTemporary sibling = os::CreateSiblingTemporary(path);
  try {
    produce(*sibling.writer);
    sibling.writer->Sync();
    sibling.writer->Close();
    sibling.writer.reset();
    os::ReplaceWithFile(sibling.path, path);
  } catch (...) {
    sibling.writer.reset();
    os::DeleteFileAt(sibling.path);
    throw;
  }
}

// An antivirus scanning a freshly written DLL or a search indexer holds a
// file for a moment: wait for it with growing pauses, about 2 s in all per
// catalogue entry, before the install counts as failed.
class HeldFileRetry {
 public:
  HeldFileRetry(const std::u16string& relativePath, std::size_t& pausesUsed)
      : relativePath_(relativePath), next_(pausesUsed) {}
  // Pauses before the next try and logs it; false when the budget is spent.
  bool PauseAfter(const std::string& why) {
    if (next_ >= std::size(kPausesMs)) return false;
    const int pause = kPausesMs[next_++];
    RunLog::Write("file-retry", RunLog::Text(relativePath_) + " held (" + why + "), try " +
                                    std::to_string(next_ + 1) + " after " + std::to_string(pause) + " ms");
    os::SleepMilliseconds(pause);
    return true;
  }

 private:
  static constexpr int kPausesMs[] = {50, 100, 200, 400, 600, 650};
  const std::u16string& relativePath_;
  std::size_t& next_;
};

std::string Milliseconds(std::chrono::steady_clock::time_point since) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace

std::u16string FileUrl(const std::u16string& serverBaseUrl, const std::u16string& relativePath) {
  const std::string encoded = HttpFormEncode(os::ToAnsi(relativePath));
  return serverBaseUrl + u"/" + std::u16string(encoded.begin(), encoded.end()) + names::kTransferSuffix;
}

namespace {

// Writes `bytes` to FilesDB: appended to it when `append` (the file holds
// every line before them), else as its whole new content. Then FilesDB holds
// the first `count` lines of the list, durably.
void WriteLocalCatalogue(CatalogueFileState& state, const std::u16string& path, const std::string& bytes,
                         bool append, std::size_t count) {
  state.matchesList = false;
  try {
    if (append) {
      // Opened once and kept for the run: every later record is one write.
      if (!state.appender) state.appender = os::OpenAppender(path);
      state.appender->Write(bytes.data(), bytes.size());
      state.appender->Sync();
    } else {
      state.appender.reset();
      // As for an installed file: the rename would replace a FilesDB that
      // another program holds open or that is read-only, where writing it
      // must fail.
      if (os::IsFileInUse(path)) throw os::Error("FilesDB is in use or read-only");
      ReplaceAtomically(path, [&](os::Writer& writer) { writer.Write(bytes.data(), bytes.size()); });
    }
  } catch (...) {
    // The caller records the failure; the next save starts over with a rewrite.
    state.appender.reset();
    throw;
  }
  state.matchesList = true;
  state.linesInFile = count;
}

}  // namespace

void SaveLocalCatalogue(FormData& data, const std::u16string& exePath) {
  TextList& list = data.NewLFileDB;
  CatalogueFileState& state = data.FilesDBState;
  const auto count = static_cast<std::size_t>(list.Count());
  const bool append = state.matchesList && count == state.linesInFile + 1;
  const std::string bytes = append ? list.EncodeLine(list.FullLine(list.Count() - 1)) : list.SaveToBytes();
  WriteLocalCatalogue(state, LocalPath(exePath, names::kLocalCatalogue), bytes, append, count);
}

// Why grouping is safe: a line enters NewLFileDB only after its file's
// content is durable and renamed into place (the replacement synced before
// the rename, new folders synced by the worker that made them); its folder
// enters foldersToSync in the same step. A commit takes the lines and the
// folders together, syncs each folder (which makes the renames durable)
// and only then writes and syncs the lines. So the FilesDB sync that makes
// a line durable always comes after the syncs that made its file durable,
// and a folder holding many new files is synced once per group, not once
// per file. A crash before the FilesDB sync loses lines, not files: each
// file is old or new, and the next run fetches the unrecorded ones again.
// The syncs run outside the UpdateLock, so the other workers go on
// fetching and installing meanwhile.
constexpr std::size_t kRecordGroupLines = 64;
constexpr std::chrono::milliseconds kRecordGroupWindow{100};

std::string CommitRecords(FormData& data, const std::u16string& exePath, bool wait) {
  CatalogueFileState& state = data.FilesDBState;
  std::unique_lock<std::mutex> commit(state.commitLock, std::defer_lock);
  if (wait) {
    commit.lock();
  } else if (!commit.try_lock()) {
    return {};
  }
  const std::u16string path = LocalPath(exePath, names::kLocalCatalogue);
  // Lines added while one group was synced form the next group.
  for (bool first = true;; first = false) {
    std::string bytes;
    std::size_t count = 0;
    std::size_t added = 0;
    bool append = false;
    std::set<std::u16string> folders;
    try {
      std::lock_guard<std::mutex> lock(data.UpdateLock);
      TextList& list = data.NewLFileDB;
      count = static_cast<std::size_t>(list.Count());
      added = state.recordsAdded;
      if (added == state.recordsCommitted) return {};
      // Small files finish every few milliseconds: their records wait for
      // a group (or the commit after the last worker) rather than cost
      // three syncs each.
      if (!wait && first && added - state.recordsCommitted < kRecordGroupLines &&
          std::chrono::steady_clock::now() - *state.pendingSince < kRecordGroupWindow) {
        return {};
      }
      state.pendingSince.reset();
      folders.swap(state.foldersToSync);
      append = state.matchesList && count > state.linesInFile;
      if (append) {
        for (std::size_t i = state.linesInFile; i < count; ++i) {
          bytes += list.EncodeLine(list.FullLine(static_cast<int>(i)));
        }
      } else {
        bytes = list.SaveToBytes();
      }
    } catch (const std::exception& e) {
      return std::string("FilesDB: ") + e.what();
    }
    // A file system that cannot sync folders is no failure (as for one rename).
    for (const std::u16string& folder : folders) os::SyncDirectory(folder);
    try {
      WriteLocalCatalogue(state, path, bytes, append, count);
      state.recordsCommitted = added;
    } catch (const std::exception& e) {
      return e.what();
    }
  }
}

bool DownloadFile(FormData& data, RunHost& host, const std::u16string& relativePath,
                  const std::u16string& serverBaseUrl, const std::u16string& exePath,
                  const std::u16string& catalogueLine, FileAttempt& attempt) {
  const std::string logName = RunLog::Text(relativePath) + " attempt=" + std::to_string(attempt.number);
  if (!IsSafeRelativePath(relativePath)) {
    RunLog::Write("file", logName + " failed: refused path, it could leave the installation folder");
    return false;
  }

  // A signed run takes only lines the publisher signed, byte for byte.
  const SignedFile* signedFile = nullptr;
  if (data.SignedFiles) {
    signedFile = data.SignedFiles->Find(os::ToAnsi(catalogueLine));
    if (!signedFile) {
      RunLog::Write("file", logName + " failed: verification: catalogue line not in the signed release");
      return false;
    }
  }
  const std::u16string fileUrl = FileUrl(serverBaseUrl, relativePath);
  const std::u16string temporaryPath = LocalPath(exePath, relativePath + names::kTransferSuffix);
  const std::u16string installPath = InstallPath(exePath, relativePath);
  const auto started = std::chrono::steady_clock::now();

  // The body is unpacked into the installed file's replacement as it
  // arrives. A first attempt cut short left what it had: ask for the rest.
  std::unique_ptr<IncomingFile>& incoming = attempt.incoming;
  const bool resuming = incoming && incoming->CanResume();
  if (!resuming) {
    incoming.reset();
    incoming = std::make_unique<IncomingFile>(installPath, signedFile);
  }
  const std::uint64_t resumeFrom = resuming ? incoming->Received() : 0;

  http::Client client;
  client.ConnectTimeout = kFileTimeouts.connectMs;
  client.ReadTimeout = kFileTimeouts.readMs;
  client.connector = data.Connector;
  client.connections = attempt.connections;
  if (resuming) client.extraHeaders = incoming->ResumeHeaders();
  const http::Result response = client.Get(fileUrl, *incoming);
  data.Totals.bytes.fetch_add(static_cast<long long>(response.bytes));

  std::string figures = RunLog::Url(fileUrl) + " status=" + std::to_string(response.status) +
                        " bytes=" + std::to_string(response.bytes);
  if (resuming) {
    figures += incoming->Resumed()     ? " resumed-at=" + std::to_string(resumeFrom)
               : incoming->Restarted() ? " range not honoured, whole file"
                                       : " range asked from " + std::to_string(resumeFrom);
  }
  const auto fail = [&](const std::string& what) {
    RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) + " failed: " + what);
    return false;
  };

  std::string failure;
  if (!response) {
    failure = incoming->Fault() == BodyFault::None ? response.error : incoming->FaultReason();
  } else {
    HeldFileRetry retry(relativePath, attempt.heldPausesUsed);
    failure = incoming->Install([&](const std::string& why) { return retry.PauseAfter(why); });
  }
  if (!failure.empty()) {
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
    if (attempt.number == 1 && incoming->CanResume()) {
      figures += " kept=" + std::to_string(incoming->Received());
    } else {
      incoming.reset();
    }
    return fail("request: " + failure);
  }
  os::DeleteUrlCacheEntry(fileUrl);

  std::string recordFailure;
  {
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    try {
      SetStatusLocked(data, u"更新 " + relativePath + u" 文件成功");
      data.NewLFileDB.Append(catalogueLine);
      ++data.FilesDBState.recordsAdded;
      if (!data.FilesDBState.pendingSince) data.FilesDBState.pendingSince = std::chrono::steady_clock::now();
      const std::size_t folderEnd = installPath.find_last_of(u"\\/");
      data.FilesDBState.foldersToSync.insert(folderEnd == std::u16string::npos ? exePath
                                                                                : installPath.substr(0, folderEnd));
    } catch (const std::exception& e) {
      recordFailure = e.what();
    }
  }
  host.Wake();
  // The record reaches FilesDB with the others installed meanwhile, in one
  // write and one sync, outside the UpdateLock (see CommitRecords).
  if (recordFailure.empty()) recordFailure = CommitRecords(data, exePath, false);
  if (!recordFailure.empty()) {
    incoming.reset();
    return fail("installed but not recorded in FilesDB: " + recordFailure);
  }
  incoming.reset();
  // Earlier versions stored the compressed download beside its file and
  // left it after a failure; it has no use now.
  os::DeleteFileAt(temporaryPath);
  RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) + " installed");
  return true;
}

}  // namespace updater
