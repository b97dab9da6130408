#pragma once
// What a run log needs of the system: appending one whole line to a file that
// other processes may be appending to at the same time, moving a full log
// aside, the local time and the process id. Nothing here throws.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace os {

// Opens (creating it) for appending with every sharing allowed, writes the
// bytes with one append and closes. An append is positioned at the end by the
// system, so lines of concurrent writers never mix. The log lies in a folder
// others may write to: a name that is a link (or another reparse point), a
// FIFO, a device or a folder is not written, the open never waits. The
// file's size after the append; nullopt on any failure.
std::optional<std::uint64_t> AppendShared(std::u16string_view path, std::string_view bytes);

// Renames `from` to `to`, replacing `to`. false on any failure.
bool RenameReplacing(std::u16string_view from, std::u16string_view to);

// "YYYY-MM-DD hh:mm:ss.mmm" in local time.
std::string LocalTimestamp();

std::uint32_t CurrentProcessId();

}  // namespace os
