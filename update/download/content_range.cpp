/*
 * Parses and writes the Content-Range value of a partial answer. ParseContentRange accepts only
 * the strict "bytes FIRST-LAST/COMPLETE" form and reads each number with ParseByteCount, so signs,
 * spaces, empty fields and 64-bit overflow all make the range unreadable. FormatContentRange
 * writes the same form back.
 */
#include "update/download/content_range.h"

#include <charconv>
#include <system_error>

namespace updater {

std::optional<std::uint64_t> ParseByteCount(std::string_view text) {
  // The digit check runs first, so an empty field, a sign or a space is refused before from_chars
  // sees it.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value past 64 bits fails here with result_out_of_range, e.g. "18446744073709551616".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<ContentRange> ParseContentRange(std::string_view text) {
  constexpr std::string_view unit = "bytes ";
  if (text.substr(0, unit.size()) != unit) return std::nullopt;
  text.remove_prefix(unit.size());
  const std::size_t dash = text.find('-');
  const std::size_t slash = text.find('/');
  // The first dash and first slash must both exist in that order, so "bytes 5/10-20" is refused.
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = ParseByteCount(text.substr(0, dash));
  const auto last = ParseByteCount(text.substr(dash + 1, slash - dash - 1));
  // A one-byte range such as "bytes 7-7/8" passes; "bytes 8-7/9" does not.
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange range{*first, *last, std::nullopt};
  const std::string_view complete = text.substr(slash + 1);
  if (complete != "*") {
    range.complete = ParseByteCount(complete);
    // A range must end inside the file: "bytes 0-99/100" is read, "bytes 0-99/99" is not.
    if (!range.complete || *range.complete <= range.last) return std::nullopt;
  }
  return range;
}

std::string FormatContentRange(const ContentRange& range) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         (range.complete ? std::to_string(*range.complete) : std::string("*"));
}

}  // namespace updater
