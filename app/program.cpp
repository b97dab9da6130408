#include "app/program.h"

#include <chrono>
#include <cstdio>

#include "app/hand_off.h"
#include "app/main_form.h"
#include "platform/os/process.h"
#include "platform/os/single_instance.h"
#include "platform/ui/toolkit.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"
#include "update/run/settings.h"

namespace updater {
namespace {

std::string StartDetails(const std::u16string& programPath, const std::u16string& exePath) {
  std::string details = RunLog::Text(programPath.substr(exePath.size())) + " " UPDATER_VERSION " args=";
  const auto arguments = ForwardedArguments();
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    details += (i == 0 ? "\"" : " \"") + RunLog::Text(arguments[i]) + "\"";
  }
  return details + " folder=" + RunLog::Text(exePath);
}

}  // namespace

int RunProgram(const std::u16string& targetExeName) {
  const auto started = std::chrono::steady_clock::now();
  const std::u16string programPath = os::ExecutablePath();
  const std::u16string exePath = InstallationFolder(programPath);
  if (!exePath.empty()) RunLog::Open(LocalPath(exePath, names::kRunLog));
  RunLog::Write("start", StartDetails(programPath, exePath));

  // A second updater ends here silently: no window, nothing read or started.
  if (!os::AcquireSingleInstance()) {
    RunLog::Write("refused", "another updater is running");
    return 0;
  }
  std::unique_ptr<ui::Application> application = ui::CreateApplication();
  TForm1 form(*application, targetExeName);
  Form1 = &form;
  application->Run(form);
  Form1 = nullptr;

  // The window is gone: the run has ended by the program closing it.
  if (form.HandOffDue()) HandOff(form.data().ExePath, targetExeName);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const RunTotals& totals = form.data().Totals;
  char secondsText[32];
  std::snprintf(secondsText, sizeof secondsText, "%.3f", seconds);
  RunLog::Write("end", "files=" + std::to_string(totals.installed.load()) +
                           " failed=" + std::to_string(totals.failed.load()) +
                           " bytes=" + std::to_string(totals.bytes.load()) + " seconds=" + secondsText);
  return 0;
}

}  // namespace updater
