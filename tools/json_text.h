#pragma once
// A strict reader of standard JSON for the tools' own inputs (gate responses
// to publish, the demo server's rules). Every value keeps its exact source
// text so a configured gate response goes out byte for byte as written.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tools {

struct JsonValue {
  enum class Kind { kNull, kBoolean, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  std::string_view source;  // points into the parsed text
  std::string text;         // kString: the string with escapes resolved (UTF-8)
  std::vector<std::pair<std::string, JsonValue>> members;  // kObject, in source order
  std::vector<JsonValue> items;                            // kArray

  // The first member with this key, or nullptr.
  const JsonValue* Find(std::string_view key) const;
};

// One JSON value making up the whole text (blanks around it allowed). On
// failure: nullopt, and `error` says what and where (byte offset).
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error);

}  // namespace tools
