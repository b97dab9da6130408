#include "update/run/update_run.h"

#include <exception>

#include "platform/os/process.h"
#include "update/log/run_log.h"
#include "update/run/catalogue.h"
#include "update/run/gate.h"
#include "update/run/whole_release.h"
#include "update/run/workers.h"

namespace updater {

void RunUpdate(FormData& data, RunHost& host) {
  host.StopTimer();
  // An install step cut short by a power cut or a kill is brought to an
  // end before anything else: nothing runs on a mix of two releases.
  PhaseOutcome outcome = PhaseOutcome::GoOn();
  try {
    outcome = FinishInterruptedInstall(data);
  } catch (const std::exception& e) {
    outcome = PhaseOutcome::End(std::string("interrupted install not recovered: ") + e.what());
  }
  if (outcome.goOn) outcome = RunGate(data);
  if (outcome.goOn) {
    // Catalogue and downloads share one failure guard: whatever goes wrong
    // there reads as the server failing.
    try {
      outcome = RunCataloguePhase(data, host);
      if (outcome.goOn) outcome = RunDownloadPhase(data, host);
    } catch (const std::exception& e) {
      outcome = ServerFailure(e.what());
    }
  }
  EndRun(outcome, host);
}

void EndRun(const PhaseOutcome& outcome, RunHost& host) {
  if (!outcome.statusText.empty()) {
    host.ShowStatus(outcome.statusText);
    host.ProcessMessages();
    os::SleepMilliseconds(outcome.pauseMs);
  }
  if (!outcome.message.empty()) {
    RunLog::Write("message", RunLog::Text(outcome.message));
    host.ShowMessage(outcome.message);
  }
  RunLog::Write("run-end", outcome.reason.empty() ? "done" : outcome.reason);
  host.CloseByProgram();
}

}  // namespace updater
