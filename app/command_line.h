#pragma once
// The arguments the updater forwards to the target application.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

// Parses a raw Windows command line the way the updater's runtime does:
// blanks and control characters (codes 1..32) separate arguments, a pair of
// double quotes before an argument is skipped, double quotes open and close
// quoted stretches and are removed. Argument 0 (the program) is skipped;
// missing arguments are empty.
std::array<std::u16string, 4> ParseForwardedArguments(std::u16string_view commandLine);

// Arguments 1 to 4 from a vector of arguments after argument 0.
std::array<std::u16string, 4> FirstFourArguments(const std::vector<std::u16string>& arguments);

}  // namespace updater
