#pragma once
// The download phase: up to three workers take lines from the end of the
// work list and install each (PrepareFileAttempt, FinishFileAttempt), their
// requests sent ahead on the kept connection where it allows.
#include "update/run/form_data.h"

namespace updater {

// The thread procedure of a download worker; returns its exit code, 0.
unsigned DownloadWorker(FormData& data, RunHost& host);

// Creates every missing folder level of the relative path's folder inside the
// installation folder. Paths that could leave it are not touched.
void CreateFoldersFor(const std::u16string& exePath, const std::u16string& relativePath);

// Runs on the window's thread: starts min(N, 3) workers and waits for them
// in slot order while processing window messages. Always ends the run, with
// the first failure as its final message.
PhaseOutcome RunDownloadPhase(FormData& data, RunHost& host);

}  // namespace updater
