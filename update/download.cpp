#include "update/download.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include "platform/http/http_client.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "platform/os/url_cache.h"
#include "transfer/unpack_file.h"
#include "update/http_form_encode.h"
#include "update/installation.h"
#include "update/path_guard.h"
#include "update/run_log.h"

namespace updater {
namespace {

// Streams the response body into the temporary file, created on the first
// bytes so that a failed request leaves no file behind.
// In a signed run the body is hashed as it arrives and refused as soon as it
// passes the signed size: the request stops there.
class TemporaryFileSink : public http::BodySink {
 public:
  TemporaryFileSink(std::u16string path, SignedBodyCheck* check) : path_(std::move(path)), check_(check) {}
  void Write(const char* data, std::size_t size) override {
    if (check_ && !check_->Take(std::string_view(data, size))) throw std::runtime_error(check_->reason());
    Open();
    writer_->Write(data, size);
  }
  void Open() {
    if (!writer_) writer_ = os::CreateWriter(path_);
  }
  // The written file, open for reading from its start.
  std::unique_ptr<os::ExclusiveReader> Finish() {
    Open();
    auto reader = writer_->ReadBack();
    writer_.reset();
    return reader;
  }
  // Removes what a failed request left; returns why that failed, if it did.
  std::string Abandon() {
    std::string failure;
    if (writer_) {
      try {
        writer_->Close();
      } catch (const os::Error& e) {
        failure = e.what();
      }
      writer_.reset();
      if (!os::DeleteFileAt(path_)) failure += (failure.empty() ? "" : "; ") + std::string("cannot delete it");
    }
    return failure;
  }

 private:
  std::u16string path_;
  SignedBodyCheck* check_;
  std::unique_ptr<os::Writer> writer_;
};

class WriterSink : public transfer::OutputSink {
 public:
  explicit WriterSink(os::Writer& writer) : writer_(writer) {}
  void Write(const char* data, std::size_t size) override { writer_.Write(data, size); }

 private:
  os::Writer& writer_;
};

// Writes a sibling temporary of `path` through `produce`, makes it durable
// and only then puts it in place, so a crash or a failure leaves the old
// content or the new one, never a mix.
template <typename Produce>
void ReplaceAtomically(const std::u16string& path, Produce&& produce) {
  const std::u16string sibling = os::SiblingTemporaryPath(path);
  try {
    auto writer = os::CreateWriter(sibling);
    produce(*writer);
    writer->Sync();
    writer->Close();
    writer.reset();
    os::ReplaceWithFile(sibling, path);
  } catch (...) {
    os::DeleteFileAt(sibling);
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

struct InstallResult {
  bool ok = true;
  std::string error;
  // The stream itself was bad (as opposed to the file system refusing).
  bool badStream = false;
  // It unpacked to more than the signed size: refused like a bad download.
  bool overLimit = false;
};

InstallResult Failed(std::string error, bool badStream = false) { return {false, std::move(error), badStream}; }

// Unpacks the temporary file straight into the replacement of the installed
// file; the whole stream is checked before it takes the installed file's place.
InstallResult InstallFromTemporary(os::ExclusiveReader& temporary, const std::u16string& installPath,
                                   const std::u16string& relativePath, std::size_t& heldPausesUsed,
                                   std::uint64_t maxUnpacked) {
  HeldFileRetry retry(relativePath, heldPausesUsed);
  // A rename would replace a file that is held open or read-only; installing
  // over such a file must fail as writing over it would.
  while (os::IsFileInUse(installPath)) {
    if (!retry.PauseAfter("in use or read-only")) return Failed("install path is in use or read-only");
  }
  const std::u16string sibling = os::SiblingTemporaryPath(installPath);
  std::unique_ptr<os::Writer> writer;
  try {
    writer = os::CreateWriter(sibling);
  } catch (const os::Error& e) {
    return Failed(e.what());
  }
  WriterSink sink(*writer);
  const transfer::UnpackResult unpacked = transfer::Unpack(temporary, sink, maxUnpacked);
  if (!unpacked) {
    writer.reset();
    os::DeleteFileAt(sibling);
    InstallResult failed = Failed(unpacked.error, !unpacked.outputFailed);
    failed.overLimit = unpacked.overLimit;
    return failed;
  }
  try {
    writer->Sync();
    writer->Close();
    writer.reset();
  } catch (const os::Error& e) {
    writer.reset();
    os::DeleteFileAt(sibling);
    return Failed(e.what());
  }
  for (;;) {
    try {
      if (os::IsFileInUse(installPath)) throw os::Error("install path is in use or read-only", true);
      os::ReplaceWithFile(sibling, installPath);
      return {};
    } catch (const os::Error& e) {
      if (!e.held() || !retry.PauseAfter(e.what())) {
        os::DeleteFileAt(sibling);
        return Failed(e.what());
      }
    }
  }
}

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

// Why grouping is safe: a line enters NewLFileDB only after its file is in
// place durably (the temporary synced before the rename, the folder synced
// after it, new folders synced by the worker that made them). A commit
// writes only lines already in the list when it takes its snapshot, so the
// FilesDB sync that makes a line durable always comes after the syncs that
// made its file durable. A crash before that sync loses the line, not the
// file: the next run fetches the file again. The sync runs outside the
// UpdateLock, so the other workers go on fetching and installing meanwhile.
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
  for (;;) {
    std::string bytes;
    std::size_t count = 0;
    std::size_t added = 0;
    bool append = false;
    try {
      std::lock_guard<std::mutex> lock(data.UpdateLock);
      TextList& list = data.NewLFileDB;
      count = static_cast<std::size_t>(list.Count());
      added = state.recordsAdded;
      if (added == state.recordsCommitted) return {};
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
  std::optional<SignedBodyCheck> check;
  if (signedFile) check.emplace(*signedFile);

  const std::u16string fileUrl = FileUrl(serverBaseUrl, relativePath);
  const std::u16string temporaryPath = LocalPath(exePath, relativePath + names::kTransferSuffix);
  const std::u16string installPath = InstallPath(exePath, relativePath);
  const auto started = std::chrono::steady_clock::now();

  // Request and temporary file: a failure here leaves the run state alone.
  // The temporary file stays open from its first byte to the install.
  std::unique_ptr<os::ExclusiveReader> temporary;
  http::Result response;
  {
    TemporaryFileSink sink(temporaryPath, check ? &*check : nullptr);
    http::Client client;
    client.ConnectTimeout = kFileTimeouts.connectMs;
    client.ReadTimeout = kFileTimeouts.readMs;
    client.connector = data.Connector;
    client.connections = attempt.connections;
    response = client.Get(fileUrl, sink);
    data.Totals.bytes.fetch_add(static_cast<long long>(response.bytes));
    std::string failure = response.error;
    if (response && check) {
      const ReleaseCheck verified = check->Finish();
      if (!verified.ok) {
        response.failure = http::Failure::Sink;
        failure = "verification: " + verified.reason;
      }
    }
    if (response) {
      try {
        temporary = sink.Finish();
      } catch (const os::Error& e) {
        failure = std::string("temporary file: ") + e.what();
      }
    }
    if (!temporary) {
      const std::string leftover = sink.Abandon();
      RunLog::Write("file", logName + " " + RunLog::Url(fileUrl) + " status=" + std::to_string(response.status) +
                                " bytes=" + std::to_string(response.bytes) + " ms=" + Milliseconds(started) +
                                " failed: request: " + failure +
                                (leftover.empty() ? "" : "; temporary file: " + leftover));
      return false;
    }
  }

  const InstallResult installed = InstallFromTemporary(*temporary, installPath, relativePath, attempt.heldPausesUsed,
                           signedFile ? signedFile->unpackedSize : transfer::kUnlimited);
  const std::string figures = RunLog::Url(fileUrl) + " status=" + std::to_string(response.status) +
                              " bytes=" + std::to_string(response.bytes);
  if (!installed.ok && installed.overLimit) {
    temporary.reset();
    os::DeleteFileAt(temporaryPath);
    RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) +
                              " failed: verification: " + installed.error);
    return false;
  }
  if (!installed.ok) {
    RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) + " failed: " +
                              (installed.badStream ? "unpack: " : "install: ") + installed.error);
    data.Tag.store(RunState::StopTaking);
    return false;
  }
  temporary.reset();
  os::DeleteUrlCacheEntry(fileUrl);

  std::string recordFailure;
  {
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    try {
      SetStatusLocked(data, u"更新 " + relativePath + u" 文件成功");
      data.NewLFileDB.Append(catalogueLine);
      ++data.FilesDBState.recordsAdded;
    } catch (const std::exception& e) {
      recordFailure = e.what();
    }
  }
  host.Wake();
  // The record reaches FilesDB with the others installed meanwhile, in one
  // write and one sync, outside the UpdateLock (see CommitRecords).
  if (recordFailure.empty()) recordFailure = CommitRecords(data, exePath, false);
  if (!recordFailure.empty()) {
    RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) +
                              " failed: installed but not recorded in FilesDB: " + recordFailure);
    return false;
  }

  os::DeleteFileAt(temporaryPath);
  RunLog::Write("file", logName + " " + figures + " ms=" + Milliseconds(started) + " installed");
  return true;
}

}  // namespace updater
