#pragma once
// Long waits of the run (network requests, work on many files) kept off the
// window's thread, so that the window goes on painting and answering its
// close label meanwhile, and Windows never marks it as not responding.
#include <functional>

#include "update/run/form_data.h"

namespace updater {

// Runs `work` on a thread of its own and, meanwhile, handles the window's
// messages on the calling thread (the window's); returns once `work` has
// ended, throwing again there whatever `work` threw. The run's order is
// unchanged: nothing else of the run goes on while `work` runs. A close
// that the user confirms meanwhile ends the process as at any other moment.
void AwayFromWindow(RunHost& host, const std::function<void()>& work);

}  // namespace updater
