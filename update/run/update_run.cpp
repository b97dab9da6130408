#include "update/run/update_run.h"

#include <exception>

#include "platform/os/process.h"
#include "update/log/run_log.h"
#include "update/run/away_from_window.h"
#include "update/run/catalogue.h"
#include "update/run/gate.h"
#include "update/run/workers.h"

namespace updater {

void RunUpdate(FormData& data, RunHost& host) {
  host.StopTimer();
  // An install step cut short by a power cut or a kill was brought to an
  // end when the window was created; a recovery that failed ends the run.
  PhaseOutcome outcome = data.InterruptedInstall.value_or(PhaseOutcome::GoOn());
  // The gate may keep the run waiting for a minute: the window goes on
  // answering meanwhile.
  if (outcome.goOn) AwayFromWindow(host, [&] { outcome = RunGate(data); });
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
