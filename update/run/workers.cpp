#include "update/run/workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/http/http_client.h"
#include "platform/os/files.h"
#include "update/download/download.h"
#include "update/log/run_log.h"
#include "update/records/difference.h"
#include "update/records/leftovers.h"
#include "update/records/path_guard.h"
#include "update/run/whole_release.h"

namespace updater {
namespace {

// The status the system reports for a thread that still runs.
constexpr unsigned kStillActive = 259;

std::u16string DecimalText(long long value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// One slot of WorkerHandles: a thread and the exit code it reports.
struct WorkerHandle {
  std::thread thread;
  std::atomic<unsigned> exitCode{kStillActive};
  // Never leave a worker behind the window, even when the wait is cut short.
  ~WorkerHandle() {
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

void CreateFoldersFor(const std::u16string& exePath, const std::u16string& relativePath) {
  if (!IsSafeRelativePath(relativePath)) return;
  const std::size_t last = relativePath.find_last_of(u"\\/");
  if (last == std::u16string::npos) return;
  std::size_t next = 0;
  while (next <= last) {
    std::size_t end = relativePath.find_first_of(u"\\/", next);
    const std::u16string folder = exePath + relativePath.substr(0, end);
    if (end > next && !os::DirectoryExists(folder) && os::CreateOneDirectory(folder)) {
      // The new folder survives a power cut only once the folder holding it
      // is synced: done here, level by level, before any file inside can be
      // recorded in FilesDB. A folder found in place was synced so by the
      // worker that created it earlier in the run, or comes from before it.
      os::SyncDirectory(exePath + relativePath.substr(0, next));
    }
    next = end + 1;
  }
}

unsigned DownloadWorker(FormData& data, RunHost& host) {
  // Kept open from one file to the next: a new connection per file costs a
  // round trip (and for https a handshake) each.
  http::ConnectionCache connections;
  bool more = true;
  while (more) {
    std::u16string line;
    std::u16string path;
    std::u16string serverBaseUrl;
    std::u16string exePath;
    {
      std::lock_guard<std::mutex> lock(data.UpdateLock);
      try {
        more = !data.SFileDB.Empty();
        serverBaseUrl = data.UPURL;
        exePath = data.ExePath;
        if (more) {
          line = data.SFileDB.Line(data.SFileDB.Count() - 1);
          data.SFileDB.Delete(data.SFileDB.Count() - 1);
          path = std::u16string(RelativePathOf(line));
          SetStatusLocked(data, u">>[" + DecimalText(data.SFileDB.Count()) + u"] 更新 " + path +
                                    u" 文件...");
          CreateFoldersFor(exePath, path);
        }
      } catch (const std::exception& e) {
        // The download below reports the file; the folder's reason is here.
        RunLog::Write("file", "preparing " + RunLog::Text(path) + ": " + e.what());
      }
    }
    host.Wake();

    if (more) {
      FileAttempt attempt;
      attempt.connections = &connections;
      bool ok = DownloadFile(data, host, path, serverBaseUrl, exePath, line, attempt);
      if (!ok) {
        attempt.number = 2;
        ok = DownloadFile(data, host, path, serverBaseUrl, exePath, line, attempt);
      }
      // A whole release counts its files as installed once they all are.
      if (!ok) {
        data.Totals.failed.fetch_add(1);
      } else if (!data.Whole) {
        data.Totals.installed.fetch_add(1);
      }
      if (!ok) {
        std::lock_guard<std::mutex> lock(data.UpdateLock);
        if (data.UpdateErrorText.empty() && !path.empty()) {
          data.UpdateErrorText = u"部分文件更新失败: " + path;
        }
      }
    }

    {
      std::lock_guard<std::mutex> lock(data.UpdateLock);
      data.ProgressPosition = std::min(data.ProgressPosition + 1, data.ProgressMax);
      if (data.Tag.load() == RunState::StopTaking) more = false;
    }
    host.Wake();
  }
  return 0;
}

PhaseOutcome RunDownloadPhase(FormData& data, RunHost& host) {
  data.CataloguePaths = ListedPaths(data.SFileDB, data.NewLFileDB);
  std::set<std::u16string> staged;
  if (data.Release && data.Release->installWhole) {
    PhaseOutcome refused = PrepareWholeRelease(data, staged);
    if (!refused.goOn) return refused;
  } else {
    ForgetStagedFiles(data.ExePath);
  }
  RemoveReplacementLeftovers(data.ExePath, data.CataloguePaths, staged);
  const int count = data.SFileDB.Count();
  // Files an earlier run staged count as done from the start.
  const int done = data.Whole ? static_cast<int>(data.Whole->staged.size()) : 0;
  {
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    data.ProgressMax = count + done;
    data.ProgressPosition = done;
    data.UpdateErrorText.clear();
  }
  host.ShowProgressMax(count + done);
  if (done != 0) {
    host.Wake();
  }

  std::array<std::unique_ptr<WorkerHandle>, 3> WorkerHandles;
  for (int slot = 0; slot < 3; ++slot) {
    if (count <= slot) break;
    auto handle = std::make_unique<WorkerHandle>();
    WorkerHandle* raw = handle.get();
    try {
      std::string tag = std::to_string(slot + 1);
      tag.insert(tag.begin(), 'w');
      handle->thread = std::thread([&data, &host, raw, tag] {
        RunLog::SetThreadTag(tag);
        unsigned exitCode = 0;
        try {
          exitCode = DownloadWorker(data, host);
        } catch (const std::exception& e) {
          // Nothing may leave the thread; the waiting window's thread must see it end.
          RunLog::Write("worker", std::string("ended by an exception: ") + e.what());
        }
        raw->exitCode.store(exitCode);
      });
      WorkerHandles[static_cast<std::size_t>(slot)] = std::move(handle);
    } catch (const std::system_error& e) {
      // A worker that cannot start leaves its slot empty; the others do its share.
      RunLog::Write("worker", "cannot start worker " + std::to_string(slot + 1) + ": " + e.what());
    }
  }

  for (auto& handle : WorkerHandles) {
    if (!handle) continue;
    unsigned ExitCode = handle->exitCode.load();
    while (ExitCode == kStillActive) {
      host.ProcessMessagesFor(10);
      ExitCode = handle->exitCode.load();
    }
    handle->thread.join();
  }
  // Every worker has ended: FilesDB need not stay open for appending.
  data.FilesDBState.appender.reset();
  data.FilesDBState.matchesList = false;
  host.ProcessMessages();

  PhaseOutcome outcome = PhaseOutcome::End("downloads done");
  {
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    outcome.message = data.UpdateErrorText;
  }
  if (!outcome.message.empty()) outcome.reason = "downloads done, some failed";
  if (data.Whole) outcome = FinishWholeRelease(data, std::move(outcome));
  return outcome;
}

}  // namespace updater
