#pragma once
// Temporary files that an interrupted run left behind.
#include <string>

#include "update/text_list.h"

namespace updater {

// Deletes the atomic replace's temporary files (os::IsSiblingTemporaryName)
// in the installation folder and in every folder that a catalogue line of
// `work` or `current` names, except a file that one of those lines names
// itself. Nothing else is touched. Runs before any worker starts.
void RemoveReplacementLeftovers(const std::u16string& exePath, const TextList& work,
                                const TextList& current);

}  // namespace updater
