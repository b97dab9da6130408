#pragma once
// The SHA-256 of a file the updater made in the installation folder (a
// staged file, an old file set aside), read without following a link and
// only while it is a regular file, so that nothing planted under its name
// is taken for it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

// Lower-case hex; nullopt with the reason when the file cannot be read as
// one of ours or holds more than `maxBytes`.
std::optional<std::string> HashOwnFile(std::u16string_view path, std::uint64_t maxBytes, std::string& reason);

}  // namespace updater
