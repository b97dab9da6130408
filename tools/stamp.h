#pragma once
// Revision stamps: the updater takes a file as newer only when its stamp is
// greater as text, so every stamp has one fixed width, "YYYYMMDDThhmmssZ-NNNN"
// (UTC, then a counter for several publications within one second), and
// numeric order equals text order.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tools {

// A stamp as a number: seconds digits times 10000 plus the counter.
using StampValue = std::uint64_t;

StampValue StampAt(std::time_t utcSeconds);
std::string FormatStamp(StampValue value);
// nullopt for text that is not a stamp of this form.
std::optional<StampValue> ParseStamp(std::string_view text);

// Greater than every stamp handed out before (`highest`), and not before the
// clock: a clock set back never produces a stamp the updater would ignore.
StampValue NextStamp(StampValue highest, std::time_t utcNow);

}  // namespace tools
