#pragma once
// Waiting for an installed file that another program holds for a moment.
#include <cstddef>
#include <iterator>
#include <string>

#include "platform/os/process.h"
#include "update/log/run_log.h"

namespace updater {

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

}  // namespace updater
