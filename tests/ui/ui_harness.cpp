// A stand-in for the updater window's logic, just enough to drive the window
// toolkit from tests: the close confirmation, a start timer that runs worker
// threads which report status and progress through shared state and Wake,
// and an optional close by the program at the end. Every handler call is
// logged on standard error ("event: <name>"), next to the console back
// end's own lines.
//
// Options: --steps=N (status changes, default 5), --step-ms=M (pause before
// each, default 20), --close-at-end (the program closes the window once the
// worker is done), --message=TEXT (shown with ShowMessage before that close),
// --status=TEXT (status pattern; "#" stands for the step number),
// --progress-max=N (the bar's maximum, default the number of steps),
// --user-close-at-end (closes at the end as the user would: the close
// confirmation is asked).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/os/unicode.h"
#include "platform/ui/console/console_io.h"
#include "platform/ui/toolkit.h"
#include "tests/ui/harness_desktop.h"

namespace {

struct Options {
  int steps = 5;
  int stepMilliseconds = 20;
  int progressMax = -1;
  bool closeAtEnd = false;
  bool userCloseAtEnd = false;
  std::u16string message;
  std::u16string status = u">>[#] 更新 a&b\\文件#.dll 文件...";
};

void Log(const std::string& line) { ui::detail::WriteErrorLine(line); }

std::u16string Replace(std::u16string pattern, const std::u16string& number) {
  for (std::size_t at = pattern.find(u'#'); at != std::u16string::npos;
       at = pattern.find(u'#', at + number.size())) {
    pattern.replace(at, 1, number);
  }
  return pattern;
}

class HarnessForm final : public ui::FormHandlers {
 public:
  HarnessForm(ui::Application& application, Options options)
      : application_(application), options_(std::move(options)) {}

  void FormCreate() override {
    Log("event: FormCreate");
    auto& window = application_.window();
    window.SetRoundedRegion(2, 2, window.Width() - 6, window.Height() - 6, 10, 10);
  }

  bool FormCloseQuery() override {
    Log("event: FormCloseQuery");
    if (closingByProgram_) return true;
    const bool yes = application_.window().AskYesNo(u"正在进行升级，退出将升级失败！",
                                                    u"___确认要退出？");
    if (yes) {
      Log("answer: yes");
      ::_exit(0);
    }
    Log("answer: no");
    return false;
  }

  void FormClose() override { Log("event: FormClose"); }
  void FormDestroy() override { Log("event: FormDestroy"); }

  void Label1Click() override {
    Log("event: Label1Click");
    application_.window().Close();
  }

  void Timer1Timer() override {
    auto& window = application_.window();
    window.StopTimer();
    Log("event: Timer1Timer");
    window.SetProgressMax(options_.progressMax >= 0 ? options_.progressMax : options_.steps);
    std::thread worker([this] { Work(); });
    while (!workerDone_.load()) window.ProcessMessagesFor(50);
    worker.join();
    SharedStateChanged();
    Log("event: worker done");
    if (!options_.message.empty()) window.ShowMessage(options_.message);
    if (options_.closeAtEnd) {
      closingByProgram_ = true;
      window.Close();
      Log("event: Close returned");
    } else if (options_.userCloseAtEnd) {
      window.Close();
      Log("event: Close returned");
    }
  }

  void SharedStateChanged() override {
    std::u16string status;
    int position = 0;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      status = status_;
      position = position_;
    }
    Log("event: SharedStateChanged");
    auto& window = application_.window();
    if (!status.empty()) window.SetStatusText(status);
    window.SetProgressPosition(position);
  }

 private:
  void Work() {
    for (int step = 1; step <= options_.steps; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options_.stepMilliseconds));
      {
        const std::lock_guard<std::mutex> hold(lock_);
        status_ = Replace(options_.status, os::Utf8ToUtf16(std::to_string(step)));
        position_ = step;
      }
      application_.window().Wake();
    }
    workerDone_.store(true);
    application_.window().Wake();
  }

  ui::Application& application_;
  Options options_;
  bool closingByProgram_ = false;
  std::mutex lock_;
  std::u16string status_;
  int position_ = 0;
  std::atomic<bool> workerDone_{false};
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    auto value = [&argument](const char* name) -> const char* {
      const std::string prefix = std::string(name) + "=";
      return argument.rfind(prefix, 0) == 0 ? argument.c_str() + prefix.size() : nullptr;
    };
    if (const char* v = value("--steps")) options.steps = std::atoi(v);
    else if (const char* v = value("--step-ms")) options.stepMilliseconds = std::atoi(v);
    else if (const char* v = value("--progress-max")) options.progressMax = std::atoi(v);
    else if (const char* v = value("--message")) options.message = os::Utf8ToUtf16(v);
    else if (const char* v = value("--status")) options.status = os::Utf8ToUtf16(v);
    else if (argument == "--close-at-end") options.closeAtEnd = true;
    else if (argument == "--user-close-at-end") options.userCloseAtEnd = true;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  ui_test::JoinInteractiveDesktop();
  auto application = ui::CreateApplication();
  HarnessForm form(*application, options);
  application->Run(form);
  Log("event: Run returned");
  return 0;
}
