#pragma once
// The catalogue phase: fetch and unpack the server catalogue, load the local
// one and work out the difference.
#include "update/run/form_data.h"

namespace updater {

// Called on the window's thread, which goes on handling the window's
// messages while the requests and the difference run. Goes on when there
// is something new (left in SFileDB); otherwise ends the run. Throws when
// the server catalogue cannot be fetched, unpacked or loaded (the run's
// failure guard catches it).
PhaseOutcome RunCataloguePhase(FormData& data, RunHost& host);

// The outcome of any failure of the catalogue or download phase.
PhaseOutcome ServerFailure(std::string reason);

// The outcome of a release that does not verify against the key (signed runs).
PhaseOutcome VerificationFailure(std::string reason);

}  // namespace updater
