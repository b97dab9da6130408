#pragma once
// A release whose signed document says "install whole": its files are
// staged as they arrive and installed in one step once all of them are
// there (update/whole/install_journal.h), or none is.
#include <set>
#include <string>

#include "update/run/form_data.h"

namespace updater {

// When the window is created, before any setting is read (the settings and
// the key may be among the files the step moves): an install step that a
// power cut or a kill interrupted is finished or undone, so that nothing
// starts on a mix of two releases. Goes on when there was none or it was
// brought to an end; ends the run (the failure message naming the file)
// when a file could not be put back.
PhaseOutcome FinishInterruptedInstall(FormData& data);

// Before the downloads of a whole release: staged files that an earlier run
// kept and that the signed document still lists unchanged leave the work
// list (their relative paths join `spared`, for the leftover clean-up), the
// others are removed; then the free space of the installation's volume must
// hold the rest. Sets data.Whole; ends the run when the space is short or
// the list of staged files cannot be written.
PhaseOutcome PrepareWholeRelease(FormData& data, std::set<std::u16string>& spared);

// A run with nothing to fetch, or of a release not installed whole: staged
// files of an earlier whole release are of no use; they and their list go.
void ForgetStagedFiles(const std::u16string& exePath);

// A worker's staged file joins the list; never throws.
void RecordStagedFile(FormData& data, StagedFile file);

// After the workers: when every file arrived, the install step; else
// nothing is installed and the staged files are kept for the next run.
PhaseOutcome FinishWholeRelease(FormData& data, PhaseOutcome downloads);

}  // namespace updater
