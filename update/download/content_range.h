#pragma once
// The Content-Range of a partial (206) answer, as a resumed download reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> complete;  // none: "*", the size was not told

  bool operator==(const ContentRange&) const = default;
};

// A byte count: decimal digits only, the whole text, within 64 bits.
std::optional<std::uint64_t> ParseByteCount(std::string_view text);

// "bytes FIRST-LAST/COMPLETE" with COMPLETE a number above LAST or "*";
// decimal digits only, nothing around them. Anything else is no range: a
// partial answer the reader cannot place is never taken.
std::optional<ContentRange> ParseContentRange(std::string_view text);

// The header value for `range`, in the form ParseContentRange reads.
std::string FormatContentRange(const ContentRange& range);

}  // namespace updater
