#pragma once
// The highest release sequence this installation accepted, kept in a small
// file beside FilesDB so that an older signed release cannot be replayed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// nullopt when the file does not exist (no signed release accepted yet).
// Throws std::runtime_error naming the file and the reason when it exists
// but cannot be read (a link, not a regular file, longer than a record)
// or holds anything but one decimal number: a damaged
// record is no reason to accept an older release.
std::optional<std::uint64_t> ReadAcceptedSequence(std::u16string_view path);

// Replaces the record atomically (a sibling temporary file synced, then
// renamed over it): a crash leaves the old or the new number. Called only
// once a document verified, with its sequence (never lower than the record,
// as verification refuses lower ones). Throws os::Error with the system's
// reason.
void StoreAcceptedSequence(std::u16string_view path, std::uint64_t sequence);

}  // namespace updater
