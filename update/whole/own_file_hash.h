#pragma once
// The SHA-256 of a file the updater made in the installation folder (a
// staged file, an old file set aside), read without following a link and
// only while it is a regular file, so that nothing planted under its name
// is taken for it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/files.h"

namespace updater {

// Lower-case hex; nullopt with the reason when the file cannot be read as
// one of ours or holds more than `maxBytes`.
std::optional<std::string> HashOwnFile(std::u16string_view path, std::uint64_t maxBytes, std::string& reason);

// The same, the file left open in `kept` once hashed: on Windows nobody may
// write, rename or delete it while `kept` lives, so what was hashed is what
// lies under the name (POSIX has no such mode).
std::optional<std::string> HashOwnFileKeptOpen(std::u16string_view path, std::uint64_t maxBytes,
                                               std::unique_ptr<os::ExclusiveReader>& kept, std::string& reason);

// Copies `from` (read as HashOwnFile reads) into a new sibling temporary of
// `installPath`, made durable, and keeps the copy only when what it holds
// hashes to `sha256` (at most `maxBytes`). A file found in the folder is
// never itself put in place: whoever created it could still write to it
// once installed; the copy is this process's own. The copy's path, or
// nullopt with the reason (nothing left behind).
std::optional<std::u16string> CopyOwnFileChecked(std::u16string_view from, std::u16string_view installPath,
                                                 std::string_view sha256, std::uint64_t maxBytes,
                                                 std::string& reason);

}  // namespace updater
