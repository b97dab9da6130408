/*
 * Reads and writes the accepted release sequence as one decimal number followed by one newline;
 * reading checks that form strictly and throws on anything else.
 */
#include "update/trust/accepted_sequence.h"

#include <stdexcept>

#include "platform/os/files.h"
#include "platform/os/unicode.h"
#include "update/run/installation.h"

namespace updater {

std::optional<std::uint64_t> ReadAcceptedSequence(std::u16string_view path) {
  if (!os::FileExists(path)) return std::nullopt;
  const std::string text = os::ReadRegularFile(path, kMaxAcceptedSequenceBytes);
  const std::string_view digits = std::string_view(text).substr(0, text.find('\n'));
  std::uint64_t value = 0;
  // The text must end in its only newline, right after 1 to 20 digits; each step checks that
  // value*10+digit still fits, so "18446744073709551616" fails on its last digit.
  bool valid = !digits.empty() && digits.size() <= 20 && text.size() == digits.size() + 1;
  for (const char c : digits) {
    if (!valid) break;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    valid = c >= '0' && c <= '9' && value <= (UINT64_MAX - digit) / 10;
    value = value * 10 + digit;
  }
  if (!valid) {
    throw std::runtime_error("\"" + os::Utf16ToUtf8(path) + "\": not a release sequence record");
  }
  return value;
}

void StoreAcceptedSequence(std::u16string_view path, std::uint64_t sequence) {
  os::WriteFileAtomically(path, std::to_string(sequence) + "\n");
}

}  // namespace updater
