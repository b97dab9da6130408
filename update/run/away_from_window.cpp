#include "update/run/away_from_window.h"

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "update/log/run_log.h"

namespace updater {
namespace {

// The longest the window's thread waits between two looks at `work`: its
// end also wakes the window, so this only bounds a wake-up that got lost.
constexpr int kLookEveryMs = 50;

}  // namespace

void AwayFromWindow(RunHost& host, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread away;
  try {
    away = std::thread([&] {
      try {
        work();
      } catch (...) {
        // Thrown again on the window's thread, where the run's guards are.
        failure = std::current_exception();
      }
      done.store(true);
      host.Wake();
    });
  } catch (const std::exception& e) {
    // No thread to be had (the system's refusal, or no memory for it): the
    // work runs here, as it always could.
    RunLog::Write("window", std::string("no thread for waiting away from the window: ") + e.what());
    work();
    return;
  }
  try {
    while (!done.load()) host.ProcessMessagesFor(kLookEveryMs);
  } catch (...) {
    // A window handler failed (out of memory, mostly): the work still owns
    // this frame's state, so it ends first; the handler's failure goes on
    // to the run's guards.
    away.join();
    throw;
  }
  away.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace updater
