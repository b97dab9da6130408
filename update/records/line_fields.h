#pragma once
// The fields of the updater's own line formats (the signed release
// document, the stage list, the install journal): blank-separated, sizes in
// plain decimal, hashes as lower-case hex. One reading for all of them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace updater {

// Splits off the text before the next blank (all of it when there is none).
inline std::string_view TakeField(std::string_view& rest) {
  const std::size_t blank = rest.find(' ');
  const std::string_view field = rest.substr(0, blank);
  rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
  return field;
}

// Decimal, no sign, no leading zero, no overflow.
inline std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// 64 lower-case hex digits.
inline bool IsSha256Hex(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace updater
