#pragma once
// The update run: one pass of work per start, from the first tick of the
// start timer until the program closes the window.
#include "update/run/form_data.h"

namespace updater {

// The body of Timer1Timer, on the window's thread: the phases in turn, each
// returning how it ended, then EndRun.
void RunUpdate(FormData& data, RunHost& host);

// The one place the run ends: shows what the outcome asks for, logs why the
// run ended, and has the program close the window.
void EndRun(const PhaseOutcome& outcome, RunHost& host);

}  // namespace updater
