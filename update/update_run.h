#pragma once
// The update run: one pass of work per start, from the first tick of the
// start timer until the program closes the window.
#include "update/form_data.h"

namespace updater {

// The body of Timer1Timer, on the window's thread.
void RunUpdate(FormData& data, RunHost& host);

}  // namespace updater
