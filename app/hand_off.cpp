/*
 * Restarts the target application with the updater's own first four arguments, then starts the
 * batch file. ForwardedArguments uses the raw command line when the system gives one, and
 * otherwise the runtime's split arguments. ForwardedCommandLine joins them after the target path.
 * HandOff starts the target only when its file exists, then starts the batch file either way;
 * Start logs each attempt.
 */
#include "app/hand_off.h"

#include "app/command_line.h"
#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/process.h"
#include "update/log/run_log.h"
#include "update/run/installation.h"

namespace updater {

std::u16string ForwardedCommandLine(const std::u16string& exePath, const std::u16string& targetExeName,
                                    const std::array<std::u16string, 4>& arguments) {
  std::u16string line = LocalPath(exePath, targetExeName);
  for (const auto& argument : arguments) {
    line += u' ';
    line += argument;
  }
  return line;
}

std::array<std::u16string, 4> ForwardedArguments() {
  const auto raw = os::RawCommandLine();
  return raw ? ParseForwardedArguments(*raw) : FirstFourArguments(os::ProgramArguments());
}

namespace {

void Start(const std::u16string& commandLine) {
  const std::string failure = os::StartCommandLine(commandLine);
  // An empty failure text means the start succeeded.
  if (failure.empty()) {
    RunLog::Write("hand-off", "started " + RunLog::Text(commandLine));
  } else {
    RunLog::Write("hand-off", "cannot start " + RunLog::Text(commandLine) + ": " + failure);
  }
}

}  // namespace

void HandOff(const std::u16string& exePath, const std::u16string& targetExeName) {
  const std::u16string targetPath = AnsiLocalPath(exePath, targetExeName);
  if (os::FileExists(targetPath)) {
    Start(ForwardedCommandLine(exePath, targetExeName, ForwardedArguments()));
  } else {
    RunLog::Write("hand-off", "no target application at " + RunLog::Text(targetPath));
  }
  Start(names::kBatchFile);
}

}  // namespace updater
