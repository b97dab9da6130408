#pragma once
// JSON read with nlohmann-json, keeping the exact source text of the values a
// caller wants to pass on: a configured gate response goes out byte for byte
// as written, odd spellings ("RANDOM": 2.5, " 7") included.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// Reads `text` as one JSON value with nlohmann-json (strict standard JSON).
// For every object member whose key path (outermost key first) makes
// `wanted` return true, `found` gets the path and the member value's exact
// source text. `shape` is told of every value's kind before its content:
// ("object" | "array" | "string" | "number" | "boolean" | "null") with its
// key path, and may throw to refuse a document of the wrong shape.
// Throws std::runtime_error ("not JSON: ...") on a syntax error.
struct JsonSourceVisitor {
  std::function<void(const std::vector<std::string>& path, std::string_view kind)> shape;
  std::function<bool(const std::vector<std::string>& path)> wanted;
  std::function<void(const std::vector<std::string>& path, std::string_view source)> found;
};
void VisitJsonSources(std::string_view text, const JsonSourceVisitor& visitor);

// True when `text` is one JSON object (blanks around it allowed); otherwise
// false with the reason in `error`.
bool IsJsonObject(std::string_view text, std::string* error);

}  // namespace tools
