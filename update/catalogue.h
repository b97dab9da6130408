#pragma once
// The catalogue phase: fetch and unpack the server catalogue, load the local
// one, work out the difference, then the download phase, all inside one
// failure guard.
#include "update/form_data.h"

namespace updater {

// Runs the catalogue phase and, when there is something new, the download
// phase. Always ends the run by the program closing the window.
void RunCataloguePhase(FormData& data, RunHost& host);

}  // namespace updater
