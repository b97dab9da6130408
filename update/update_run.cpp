/*
 * Runs the gate and, only when it passes, the catalogue phase.
 */
#include "update/update_run.h"

#include "update/catalogue.h"
#include "update/gate.h"

namespace updater {

void RunUpdate(FormData& data, RunHost& host) {
  if (!RunGate(data, host)) return;
  RunCataloguePhase(data, host);
}

}  // namespace updater
