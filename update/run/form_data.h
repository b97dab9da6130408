#pragma once
// The window's data that the update run works on, and what the run needs of
// the window. The window (app/) owns both; the run and the workers reach the
// window only through them, never through its controls.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/http/pipeline.h"
#include "platform/os/files.h"
#include "update/records/leftovers.h"
#include "update/records/text_list.h"
#include "update/run/installation.h"
#include "update/trust/release_verification.h"
#include "update/whole/stage_list.h"

namespace updater {

// The run state `Tag`, with the window's integer values.
enum class RunState : std::int32_t {
  Normal = 0,
  // A file failed to install: workers take no further line.
  StopTaking = -1,
  // The program is closing the window: the close needs no confirmation.
  Closing = -2,
};

// The run's figures for the last line of the log. Any thread.
struct RunTotals {
  std::atomic<long long> installed{0};
  std::atomic<long long> failed{0};
  std::atomic<long long> bytes{0};
};

// One installed file's line on its way to FilesDB. Lives on the stack of the
// worker that waits for it; changed under the UpdateLock.
struct PendingRecord {
  std::u16string line;
  // Where the file was renamed into place: synced before the line is written.
  std::u16string folder;
  bool done = false;
  bool failed = false;
  std::string failure;
};

// The local catalogue file during the download phase.
struct CatalogueFileState {
  // What FilesDB holds, so that a record can be one append: the first write
  // of a run rewrites it atomically; a later one appends while the file is
  // known to hold exactly the list before it; any failure makes the next
  // write rewrite. Belong to the committing worker while `committing` is
  // set, else to whoever holds the UpdateLock.
  bool matchesList = false;
  std::size_t linesInFile = 0;
  // FilesDB open for appending while it matches the list.
  std::unique_ptr<os::Writer> appender;
  // How FilesDB is opened for appending; tests hand in one that fails.
  std::function<std::unique_ptr<os::Writer>(std::u16string_view)> openAppender = os::OpenAppender;
  // Under the UpdateLock: the lines waiting for a commit, in the order their
  // files were installed; whether a worker is committing; and the signal
  // that a commit has ended.
  std::vector<PendingRecord*> pending;
  bool committing = false;
  std::condition_variable committed;
};

// How a phase of the run ended: go on with the next one, or end the run. An
// end may first show a status text and pause, or show a final message; its
// reason goes to the run log.
struct PhaseOutcome {
  bool goOn = true;
  std::u16string statusText;
  int pauseMs = 0;
  std::u16string message;
  std::string reason;

  static PhaseOutcome GoOn() { return {}; }
  static PhaseOutcome End(std::string reason) {
    PhaseOutcome outcome;
    outcome.goOn = false;
    outcome.reason = std::move(reason);
    return outcome;
  }
};

// A release installed whole during its download phase: what is staged.
// Changed under the UpdateLock.
struct WholeReleaseState {
  std::unique_ptr<StageList> list;
  // Every file ready to install: kept from an earlier run, then as they arrive.
  std::vector<StagedFile> staged;
  // The lines the release needs, for naming one that never arrived.
  std::vector<std::u16string> needed;
};

// The running updater's own program arrived in this run: checked and
// durable under a staged name beside it, waiting for the swap at exit
// (update/run/self_update.h). Set by a worker under the UpdateLock, or by
// a whole release's step.
struct PendingSelfUpdate {
  std::u16string stagedPath;
  std::u16string catalogueLine;
  // Of the staged file, lower-case hex: the new program checks it holds
  // exactly this before it takes the name.
  std::string sha256;
};

struct FormData {
  std::u16string ExePath;
  std::u16string UPURL;
  TextList SFileDB;
  TextList LFileDB;
  TextList NewLFileDB;
  // One whole 32-bit store or load; workers read it under the UpdateLock.
  std::atomic<RunState> Tag{RunState::Normal};
  std::mutex UpdateLock;
  http::Client IdHTTP1;
  // Where every request of the run connects; nullptr: TCP.
  http::Connector* Connector = nullptr;
  // Where every request of the run finds its proxies; nullptr: direct.
  std::unique_ptr<http::ProxyFinder> Proxies;
  // Whether the file workers may send requests ahead on their kept
  // connections; the first answer that cannot be matched to its request
  // turns it off for the rest of the run.
  http::PipeliningSwitch Pipelining;
  // The release document's and the catalogue's time-outs; tests shorten them.
  RequestTimeouts CatalogueTimeouts = kCatalogueTimeouts;

  // Shown by the window's thread; changed under the UpdateLock.
  std::u16string StatusText;
  // Every status text set by a worker since the window's thread last looked,
  // so a presenter that lists them misses none.
  std::vector<std::u16string> PendingStatusTexts;
  int ProgressMax = 100;
  int ProgressPosition = 0;

  std::u16string UpdateErrorText;
  // Read once at start; with a key every release must be signed by it, for
  // the whole run, even when the run installs a new AutoUpdate.key.
  std::string PublicKeyPem;
  bool Signed = false;
  // The lowest sequence a release may have whatever FilesDB.seq says (or
  // while it is missing): the floor built in with the key.
  std::optional<std::uint64_t> SequenceFloor;
  // The verified release document of this run and its lines (signed runs).
  std::optional<ReleaseDocument> Release;
  std::unique_ptr<SignedFileIndex> SignedFiles;
  CatalogueFileState FilesDBState;
  // Set for the download phase of a release to be installed whole.
  std::unique_ptr<WholeReleaseState> Whole;
  // How the recovery of an interrupted install step ended, when there was
  // one: it runs before anything is read, the settings included, as they
  // may be files of the release.
  std::optional<PhaseOutcome> InterruptedInstall;
  // Every path the server catalogue lists: set before the workers start,
  // only read while they run.
  ListedPaths CataloguePaths;
  RunTotals Totals;
  // The running program's name in the installation folder (its path after
  // ExePath); empty when unknown, and then no line is taken for it.
  std::u16string SelfName;
  std::optional<PendingSelfUpdate> SelfUpdate;
};

// What the run needs of the window. Window's thread only, except Wake.
class RunHost {
 public:
  virtual ~RunHost() = default;
  virtual void StopTimer() = 0;
  // Run state -2, then the close path.
  virtual void CloseByProgram() = 0;
  virtual void ProcessMessages() = 0;
  // Waits for a message at most this long, then handles what is pending.
  virtual void ProcessMessagesFor(int milliseconds) = 0;
  virtual void ShowMessage(const std::u16string& text) = 0;
  // Sets and shows the status text from the window's thread.
  virtual void ShowStatus(const std::u16string& text) = 0;
  virtual void ShowProgressMax(int maximum) = 0;
  // Any thread, after changing the status or progress under the UpdateLock.
  virtual void Wake() = 0;
};

// Sets the status text from a worker; the caller holds the UpdateLock.
inline void SetStatusLocked(FormData& data, std::u16string text) {
  data.StatusText = text;
  data.PendingStatusTexts.push_back(std::move(text));
}

}  // namespace updater
