#pragma once
// The demo server's gate decisions, read from a small JSON file:
//   {"default": {...}, "accounts": {"A001": {"RANDOM": 1}, "B002": {"RANDOM": 0}}}
// An account's value (or, for an unlisted account, "default"; without one,
// {}) is the gate response, sent exactly as written in the file, so odd
// values such as "RANDOM": "x" or 2.5 reach the updater unchanged.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools {

class GateRules {
 public:
  // Throws std::runtime_error saying what is wrong.
  static GateRules Parse(std::string_view text);

  // `account` as it stands in the request's query (the updater sends it
  // unencoded). Matched exactly first, then ignoring the case of a-z, as the
  // updater itself compares account identifiers.
  std::string ResponseFor(std::string_view account) const;

 private:
  std::string default_ = "{}";
  std::vector<std::pair<std::string, std::string>> accounts_;
};

}  // namespace tools
