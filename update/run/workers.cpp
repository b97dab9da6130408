#include "update/run/workers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <utility>
#include <vector>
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
#include "update/records/installed_records.h"
#include "update/records/path_guard.h"
#include "update/run/installation.h"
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

namespace {

// What a worker's try to take a line found.
enum class Take {
  Taken,
  // The work list is empty: the worker's last pass.
  Empty,
  // The run takes no more files: no line is taken ahead any more.
  Stopped,
};

// Takes the next line from the end of the list, as every worker does, with
// its status line and its folders. A line taken ahead (its request goes
// before the answers due) is not taken once the run takes no more; the
// first line of a pass is, as without pipelining.
Take TakeLine(FormData& data, RunHost& host, FileEntry& entry, bool ahead) {
  Take take = Take::Empty;
  {
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    try {
      if (data.SFileDB.Empty()) return Take::Empty;
      if (ahead && data.Tag.load() == RunState::StopTaking) return Take::Stopped;
      entry.serverBaseUrl = data.UPURL;
      entry.exePath = data.ExePath;
      entry.line = data.SFileDB.Line(data.SFileDB.Count() - 1);
      data.SFileDB.Delete(data.SFileDB.Count() - 1);
      take = Take::Taken;
      entry.relativePath = std::u16string(RelativePathOf(entry.line));
      SetStatusLocked(data, u">>[" + DecimalText(data.SFileDB.Count()) + u"] 更新 " + entry.relativePath +
                                u" 文件...");
      CreateFoldersFor(entry.exePath, entry.relativePath);
    } catch (const std::exception& e) {
      // The download reports the file; the folder's reason is here.
      RunLog::Write("file", "preparing " + RunLog::Text(entry.relativePath) + ": " + e.what());
    }
  }
  host.Wake();
  return take;
}

// The run takes no more files: a file failed to install.
bool TakesNoMore(FormData& data) {
  std::lock_guard<std::mutex> lock(data.UpdateLock);
  return data.Tag.load() == RunState::StopTaking;
}

// One more pass on the progress bar, which stays at its maximum.
void CountPassLocked(FormData& data) {
  data.ProgressPosition = std::min(data.ProgressPosition + 1, data.ProgressMax);
}

// An entry has had its last attempt: the run's figures, the failure
// message, the progress bar. False when the run takes no more lines.
bool EndEntry(FormData& data, RunHost& host, const FileEntry& entry, bool ok) {
  // A whole release counts its files as installed once they all are.
  if (!ok) {
    data.Totals.failed.fetch_add(1);
  } else if (!data.Whole) {
    data.Totals.installed.fetch_add(1);
  }
  bool goOn = true;
  {
    std::lock_guard<std::mutex> lock(data.UpdateLock);
    if (!ok && data.UpdateErrorText.empty() && !entry.relativePath.empty()) {
      data.UpdateErrorText = u"部分文件更新失败: " + entry.relativePath;
    }
    CountPassLocked(data);
    if (data.Tag.load() == RunState::StopTaking) goOn = false;
  }
  host.Wake();
  return goOn;
}

struct DueEntry {
  FileEntry file;
  FileAttempt attempt;
  http::PipelineRequest request;
  http::Result response;
  bool ok = false;
  // Taken while answers were due, ahead of the worker's current line.
  bool ahead = false;
  // Given up once the run takes no more files, unless its answer has begun.
  bool MayBeGivenUp() const { return ahead && attempt.number == 1; }
};

// Counts the body bytes read while files are held, across answers, so that
// files held to be made durable together never wait behind much reading.
class CountingSink : public http::BodySink {
 public:
  CountingSink(http::BodySink& inner, std::uint64_t& counted, std::uint64_t limit, std::function<void()> atLimit)
      : inner_(inner), counted_(counted), limit_(limit), atLimit_(std::move(atLimit)) {}
  void Start(const http::ResponseHead& head) override { inner_.Start(head); }
  void Write(const char* data, std::size_t size) override {
    inner_.Write(data, size);
    counted_ += size;
    if (counted_ >= limit_ && atLimit_) std::exchange(atLimit_, nullptr)();
  }

 private:
  http::BodySink& inner_;
  std::uint64_t& counted_;
  std::uint64_t limit_;
  std::function<void()> atLimit_;
};

// The most body bytes read while files that arrived before are held, and
// the most files held.
constexpr std::uint64_t kHoldWhileReading = 1024 * 1024;
constexpr std::size_t kMostHeld = 8;

}  // namespace

unsigned DownloadWorker(FormData& data, RunHost& host) {
  // One kept connection from one file to the next, with the requests of
  // the next few files sent ahead on it once it has shown it keeps alive:
  // a new connection per file costs a round trip (and for https a
  // handshake), and a request per answer a round trip per file.
  http::Client client;
  client.ConnectTimeout = kFileTimeouts.connectMs;
  client.ReadTimeout = kFileTimeouts.readMs;
  client.connector = data.Connector;
  client.proxies = data.Proxies.get();
  http::Pipeline pipeline(client, data.Pipelining);
  // The entries whose requests are due, in the pipeline's order.
  std::deque<DueEntry> due;
  // Files whose answers came one right after the other, checked and handed
  // to the disk but not yet durable: they are synced, put in place and
  // recorded together (one FilesDB commit, the kernel writing them back
  // together) before the worker waits for the network or reads much more.
  std::deque<DueEntry> arrived;
  // Body bytes read since the oldest file held arrived.
  std::uint64_t readWhileHeld = 0;
  // Second attempts to queue once the answer being read is done.
  std::vector<DueEntry> again;
  bool more = true;
  // The work list was found empty: that last pass counts once every line
  // taken before has ended, as it would one line at a time.
  bool foundEmpty = false;
  // The run takes no more files and this worker has seen it: it makes no
  // further pass.
  bool stopped = false;
  // Lines taken ahead and given up before their answers began.
  std::size_t givenUp = 0;

  // The worker stops after its current line: the lines it took ahead whose
  // answers have not begun are given up, unfetched and unrecorded, so the
  // next run offers them again; second attempts still go.
  const auto stop = [&] {
    more = false;
    stopped = true;
    std::vector<bool> giveUp(due.size());
    for (std::size_t i = 0; i < due.size(); ++i) giveUp[i] = due[i].MayBeGivenUp();
    if (std::find(giveUp.begin(), giveUp.end(), true) == giveUp.end()) return;
    givenUp += pipeline.GiveUp([&](std::size_t i) { return giveUp[i]; });
    std::deque<DueEntry> kept;
    for (std::size_t i = 0; i < due.size(); ++i) {
      if (!giveUp[i]) kept.push_back(std::move(due[i]));
    }
    due.swap(kept);
  };
  // An entry's attempt has ended: the entry ends, or its second attempt
  // waits to be queued. May run inside pipeline.Next, so it only marks the
  // stop; the lines taken ahead are given up once Next has returned.
  const auto settle = [&](DueEntry& entry) {
    if (!entry.ok && entry.attempt.continueDue) {
      // The same attempt goes on from where it was cut, queued as a second
      // attempt is, and never given up as a line taken ahead.
      entry.attempt.continueDue = false;
      entry.ahead = false;
      if (PrepareFileAttempt(data, entry.file, entry.attempt, entry.request)) {
        again.push_back(std::move(entry));
        return;
      }
    }
    if (!entry.ok && entry.attempt.number == 1) {
      entry.attempt.number = 2;
      entry.attempt.continuations = 0;
      entry.attempt.smallInARow = 0;
      entry.attempt.fetched = 0;
      entry.attempt.highWater = 0;
      if (PrepareFileAttempt(data, entry.file, entry.attempt, entry.request)) {
        again.push_back(std::move(entry));
        return;
      }
    }
    if (!EndEntry(data, host, entry.file, entry.ok)) {
      more = false;
      stopped = true;
    }
  };
  const auto finishArrived = [&] {
    readWhileHeld = 0;
    if (arrived.empty()) return;
    // Taken out first: whatever happens below, no file is finished twice.
    std::deque<DueEntry> held;
    held.swap(arrived);
    std::vector<InstalledFile> records;
    std::vector<DueEntry*> recorded;
    for (DueEntry& entry : held) {
      entry.ok = FinishFileAttempt(data, host, entry.file, entry.attempt, entry.response, false);
      if (entry.ok && entry.attempt.recordDue) {
        records.push_back({entry.file.line, entry.attempt.folder});
        recorded.push_back(&entry);
      }
    }
    if (!records.empty()) {
      std::vector<std::string> failures;
      try {
        failures = RecordInstalledFiles(data, held.front().file.exePath, records);
      } catch (const std::exception& e) {
        failures.assign(records.size(), std::string("FilesDB: ") + e.what());
      }
      for (std::size_t i = 0; i < recorded.size(); ++i) recorded[i]->ok = AfterRecord(recorded[i]->attempt, failures[i]);
    }
    for (DueEntry& entry : held) settle(entry);
  };
  // Asked as an answer to a line taken ahead begins.
  const std::function<bool()> stillWanted = [&] { return !TakesNoMore(data); };

  for (;;) {
    // A line is taken when its request can go: at once while the pipeline
    // takes requests ahead, else one when nothing is due.
    while (more && (due.empty() || pipeline.Ready())) {
      DueEntry entry;
      entry.ahead = !due.empty();
      const Take take = TakeLine(data, host, entry.file, entry.ahead);
      if (take == Take::Empty) {
        foundEmpty = true;
        more = false;
      } else if (take == Take::Stopped) {
        stop();
      }
      if (take != Take::Taken) break;
      if (PrepareFileAttempt(data, entry.file, entry.attempt, entry.request)) {
        pipeline.Add(entry.request);
        due.push_back(std::move(entry));
        continue;
      }
      // Failed without a request; the second attempt says so again.
      entry.attempt.number = 2;
      PrepareFileAttempt(data, entry.file, entry.attempt, entry.request);
      if (!EndEntry(data, host, entry.file, false)) stop();
    }
    // A file failed to install, here or in another worker: no answer that
    // has not begun is read for a line taken ahead.
    if (!due.empty() && (stopped || TakesNoMore(data))) stop();
    if (due.empty()) {
      finishArrived();
    } else {
      DueEntry& entry = due.front();
      CountingSink sink(*entry.attempt.incoming, readWhileHeld, kHoldWhileReading, finishArrived);
      entry.response = pipeline.Next(sink, arrived.empty() ? std::function<void()>() : finishArrived,
                                     entry.MayBeGivenUp() ? stillWanted : std::function<bool()>());
      if (const std::string notice = pipeline.TakeNotice(); !notice.empty()) {
        RunLog::Write("pipelining", "off for the rest of the run: " + notice);
      }
      DueEntry current = std::move(entry);
      due.pop_front();
      if (current.MayBeGivenUp() &&
          (current.response.failure == http::Failure::GivenUp ||
           (!current.response && !current.response.answered && TakesNoMore(data)))) {
        // Its answer had not begun when the run stopped taking files.
        ++givenUp;
        stop();
      } else if (current.response && !data.Whole && pipeline.Due() > 0 &&
                 current.attempt.incoming->Arrive().empty()) {
        // Held only while the next answer is already due on the connection.
        if (arrived.empty()) readWhileHeld = 0;
        arrived.push_back(std::move(current));
        if (arrived.size() >= kMostHeld) finishArrived();
      } else {
        finishArrived();
        current.ok = FinishFileAttempt(data, host, current.file, current.attempt, current.response);
        settle(current);
      }
    }
    for (DueEntry& entry : again) {
      pipeline.Add(entry.request);
      due.push_back(std::move(entry));
    }
    again.clear();
    if (due.empty() && arrived.empty() && !more) break;
  }
  if (givenUp > 0) {
    RunLog::Write("worker", std::to_string(givenUp) + (givenUp == 1 ? " line" : " lines") +
                                " taken ahead given up before their answers: a file failed to install and the run "
                                "takes no more files; the next run offers them again");
  }
  // The pass that found the list empty, unless the run stopped first.
  if (foundEmpty && !stopped) {
    {
      std::lock_guard<std::mutex> lock(data.UpdateLock);
      CountPassLocked(data);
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
