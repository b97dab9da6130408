// The console presenter: no window; what the window would show goes to
// standard error, one line each, and the loop only serves wake-ups.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "platform/os/unicode.h"
#include "platform/ui/backends.h"
#include "platform/ui/console/console_io.h"

namespace ui::detail {

namespace {

// Window for the console. Status and progress lines are printed only when they change. Wake() from
// any thread sets wakePending_ under wakeLock_ and signals; the loop thread clears it in TakeWake.
class ConsoleWindow final : public Window {
 public:
  explicit ConsoleWindow(FormHandlers& handlers) : handlers_(handlers) {}

  // There is no real window to shape; the size reported is the fixed look size.
  void SetRoundedRegion(int, int, int, int, int, int) override {}
  int Width() const override { return look::kWidth; }
  int Height() const override { return look::kHeight; }

  void SetStatusText(const std::u16string& text) override {
    // statusPrinted_ makes sure the first status prints even when it is empty, which lastStatus_
    // alone (empty at start) would suppress.
    if (statusPrinted_ && text == lastStatus_) return;
    lastStatus_ = text;
    statusPrinted_ = true;
    WriteErrorLine("status: " + os::Utf16ToUtf8(text));
  }

  void SetProgressMax(int maximum) override {
    // A negative maximum becomes 0, which keeps std::clamp's lower bound at or below its upper
    // bound in SetProgressPosition.
    maximum_ = std::max(maximum, 0);
    position_ = std::min(position_, maximum_);
    maximumSet_ = true;
    ShowProgress();
  }

  void SetProgressPosition(int position) override {
    position_ = std::clamp(position, 0, maximum_);
    ShowProgress();
  }

  void StopTimer() override { timerEnabled_ = false; }

  void Close() override {
    // A refused close changes nothing. When it is accepted, RunLoop ends after the wake-up it is
    // serving.
    if (!handlers_.FormCloseQuery()) return;
    handlers_.FormClose();
    closed_ = true;
  }

  void ProcessMessages() override {
    // TakeWake clears the flag, so several Wake calls before this point lead to only one
    // SharedStateChanged.
    if (TakeWake()) handlers_.SharedStateChanged();
  }

  void ProcessMessagesFor(int milliseconds) override {
    {
      std::unique_lock<std::mutex> hold(wakeLock_);
      // Returns early on a wake-up. A negative time is treated as 0.
      wakeSignal_.wait_for(hold, std::chrono::milliseconds(std::max(milliseconds, 0)),
                           [this] { return wakePending_; });
    }
    ProcessMessages();
  }

  bool AskYesNo(const std::u16string& text, const std::u16string& caption) override {
    // Nobody can answer here: the question counts as answered Yes.
    WriteErrorLine("question: " + os::Utf16ToUtf8(caption) + ": " + os::Utf16ToUtf8(text));
    return true;
  }

  void ShowMessage(const std::u16string& text) override {
    WriteErrorLine("message: " + os::Utf16ToUtf8(text));
  }

  void Wake() override {
    {
      const std::lock_guard<std::mutex> hold(wakeLock_);
      wakePending_ = true;
    }
    wakeSignal_.notify_one();
  }

  // The message loop: serves wake-ups until the window is closed.
  void RunLoop() {
    // closed_ is checked before each wait, so a Close made during FormCreate or the first Timer1
    // tick skips the loop entirely.
    while (!closed_) {
      {
        std::unique_lock<std::mutex> hold(wakeLock_);
        wakeSignal_.wait(hold, [this] { return wakePending_; });
      }
      ProcessMessages();
    }
  }

  bool timerEnabled() const { return timerEnabled_; }
  bool closed() const { return closed_; }

 private:
  bool TakeWake() {
    const std::lock_guard<std::mutex> hold(wakeLock_);
    const bool pending = wakePending_;
    wakePending_ = false;
    return pending;
  }

  void ShowProgress() {
    // Prints nothing until SetProgressMax has set a positive maximum.
    if (!maximumSet_ || maximum_ <= 0) return;
    if (position_ == shownPosition_ && maximum_ == shownMaximum_) return;
    shownPosition_ = position_;
    shownMaximum_ = maximum_;
    WriteErrorLine("progress: " + std::to_string(position_) + "/" + std::to_string(maximum_));
  }

  FormHandlers& handlers_;
  std::u16string lastStatus_;
  bool statusPrinted_ = false;
  int maximum_ = 100;
  int position_ = 0;
  bool maximumSet_ = false;
  // -1 is never a clamped value, so the first progress that gets shown always prints.
  int shownPosition_ = -1;
  int shownMaximum_ = -1;
  bool timerEnabled_ = true;
  bool closed_ = false;

  std::mutex wakeLock_;
  std::condition_variable wakeSignal_;
  bool wakePending_ = false;
};

class ConsoleApplication final : public Application {
 public:
  void Run(FormHandlers& handlers) override {
    // Signals are installed before anything else and removed last. The single Timer1 tick runs
    // synchronously before the loop, unless FormCreate closed the window or stopped the timer.
    InstallQuitOnTermination();
    window_ = std::make_unique<ConsoleWindow>(handlers);
    handlers.FormCreate();
    // The window counts as shown now; Timer1 ticks once.
    if (!window_->closed() && window_->timerEnabled()) {
      window_->StopTimer();
      handlers.Timer1Timer();
    }
    window_->RunLoop();
    handlers.FormDestroy();
    window_.reset();
    RemoveQuitOnTermination();
  }

  // Valid only while Run is between creating and resetting window_.
  Window& window() override { return *window_; }

 private:
  std::unique_ptr<ConsoleWindow> window_;
};

}  // namespace

std::unique_ptr<Application> CreateConsoleApplication() {
  return std::make_unique<ConsoleApplication>();
}

}  // namespace ui::detail
