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
#include "update/run/self_update.h"
#include "update/run/settings.h"

// The version the run log reports, kept in the program file behind a fixed
// marker, so that a test can make a build of another version by changing
// these bytes alone. Read through a volatile object: never folded into code.
extern "C" {
[[gnu::used]] volatile char updater_version_stamp[64] = "rer-updater-version:" UPDATER_VERSION;
}

namespace updater {
namespace {

std::string Version() {
  constexpr std::size_t kMarker = sizeof "rer-updater-version:" - 1;
  std::string version;
  for (std::size_t i = kMarker; i < sizeof updater_version_stamp && updater_version_stamp[i] != '\0'; ++i) {
    version += updater_version_stamp[i];
  }
  return version;
}

std::string StartDetails(const std::u16string& programPath, const std::u16string& exePath) {
  std::string details = RunLog::Text(programPath.substr(exePath.size())) + " " + Version() + " args=";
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
  // The new program's own short run, started by the old one at its end.
  if (IsSelfReplacementRun(os::ProgramArguments())) return RunSelfReplacement(os::ProgramArguments(), Version());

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
  StartSelfReplacement(form.data());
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
