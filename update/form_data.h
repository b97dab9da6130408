#pragma once
// The window's data that the update run works on, and what the run needs of
// the window. The window (app/) owns both; the run and the workers reach the
// window only through them, never through its controls.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/http_client.h"
#include "platform/os/files.h"
#include "update/text_list.h"

namespace updater {

// Run state values of `Tag`.
inline constexpr std::int32_t kRunNormal = 0;
inline constexpr std::int32_t kRunStopTaking = -1;
inline constexpr std::int32_t kRunClosing = -2;

// Keeps `FilesDB` cheap to record into: the first save of a run rewrites it
// atomically; a later save appends the new line while the file is known to
// hold exactly the list before it; any failure makes the next save rewrite.
struct CatalogueFileState {
  bool matchesList = false;
  std::size_t linesInFile = 0;
  // FilesDB open for appending while it matches the list.
  std::unique_ptr<os::Writer> appender;
};

struct FormData {
  std::u16string ExePath;
  std::u16string UPURL;
  TextList SFileDB;
  TextList LFileDB;
  TextList NewLFileDB;
  // One whole 32-bit store or load; workers read it under the UpdateLock.
  std::atomic<std::int32_t> Tag{kRunNormal};
  // Created in FormCreate, deleted in FormClose.
  std::unique_ptr<std::mutex> UpdateLock;
  http::Client IdHTTP1;

  // Shown by the window's thread; changed under the UpdateLock.
  std::u16string StatusText;
  // Every status text set by a worker since the window's thread last looked,
  // so a presenter that lists them misses none.
  std::vector<std::u16string> PendingStatusTexts;
  int ProgressMax = 100;
  int ProgressPosition = 0;

  std::u16string UpdateErrorText;
  CatalogueFileState FilesDBState;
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
