/*
 * Splits a raw command line into arguments by hand, following the rules in the header, and fills a
 * fixed array of four forwarded arguments. A second entry copies arguments that the runtime has
 * already split. Both leave unfilled slots empty and drop anything past the fourth.
 */
#include "app/command_line.h"

namespace updater {
namespace {

bool IsSeparator(char16_t c) { return c >= 1 && c <= 32; }

// Reads one argument starting at `pos`; returns false when none is left.
bool NextArgument(std::u16string_view line, std::size_t& pos, std::u16string& argument) {
  const std::size_t size = line.size();
  // Reads past the end as a zero character, so the pair test at the last position stays in range.
  auto at = [&](std::size_t i) -> char16_t { return i < size ? line[i] : u'\0'; };
  for (;;) {
    while (pos < size && IsSeparator(line[pos])) ++pos;
    // A pair before an argument is skipped, and so are the separators after it; for example the
    // line p "" a yields a as the next argument.
    if (at(pos) == u'"' && at(pos + 1) == u'"') {
      pos += 2;
    } else {
      break;
    }
  }
  argument.clear();
  if (pos >= size || line[pos] == u'\0') return false;
  while (pos < size && line[pos] != u'\0' && !IsSeparator(line[pos])) {
    // A quoted stretch is copied without its quotes and may hold blanks, so a"b c"d becomes ab cd;
    // an unclosed quote runs to the end of the line.
    if (line[pos] == u'"') {
      ++pos;
      while (pos < size && line[pos] != u'\0' && line[pos] != u'"') argument += line[pos++];
      if (pos < size && line[pos] == u'"') ++pos;
    } else {
      argument += line[pos++];
    }
  }
  return true;
}

}  // namespace

std::array<std::u16string, 4> ParseForwardedArguments(std::u16string_view commandLine) {
  std::array<std::u16string, 4> result;
  std::size_t pos = 0;
  std::u16string argument;
  if (!NextArgument(commandLine, pos, argument)) return result;  // argument 0
  for (auto& slot : result) {
    if (!NextArgument(commandLine, pos, argument)) break;
    slot = argument;
  }
  return result;
}

std::array<std::u16string, 4> FirstFourArguments(const std::vector<std::u16string>& arguments) {
  std::array<std::u16string, 4> result;
  for (std::size_t i = 0; i < result.size() && i < arguments.size(); ++i) result[i] = arguments[i];
  return result;
}

}  // namespace updater
