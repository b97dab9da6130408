/*
 * A recursive-descent parser for strict JSON that builds a JsonValue tree, where each node keeps
 * the slice of input it came from. ParseDocument reads one value between blanks and rejects
 * anything after it. ParseValue dispatches on the first byte and records the span on success.
 * Failures return false up the call chain, and Fail keeps only the first message and its offset,
 * so outer callers cannot replace the more precise inner one. Recursion is bounded by kMaxDepth.
 */
#include "tools/json_text.h"

#include <cstdint>

namespace tools {
namespace {

// Deep enough for any real configuration, shallow enough for the stack.
constexpr int kMaxDepth = 64;

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // A blank text fails in ParseValue: "   " gives "value expected at byte 3".
  std::optional<JsonValue> ParseDocument(std::string* error) {
    JsonValue value;
    SkipBlanks();
    if (ParseValue(value, 0)) {
      SkipBlanks();
      if (pos_ == text_.size()) return value;
      Fail("unexpected text after the value");
    }
    if (error) *error = error_ + " at byte " + std::to_string(errorPos_);
    return std::nullopt;
  }

 private:
  bool Fail(const std::string& what) {
    if (error_.empty()) {
      error_ = what;
      errorPos_ = pos_;
    }
    return false;
  }

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  // The top value has depth 0 and each container adds one, so the 66th '[' in a row is at depth 65
  // and fails.
  bool ParseValue(JsonValue& value, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    if (pos_ >= text_.size()) return Fail("value expected");
    const std::size_t start = pos_;
    bool ok = false;
    switch (text_[pos_]) {
      case '{': value.kind = JsonValue::Kind::kObject; ok = ParseObject(value, depth); break;
      case '[': value.kind = JsonValue::Kind::kArray; ok = ParseArray(value, depth); break;
      case '"': value.kind = JsonValue::Kind::kString; ok = ParseString(value.text); break;
      case 't': value.kind = JsonValue::Kind::kBoolean; ok = Literal("true"); break;
      case 'f': value.kind = JsonValue::Kind::kBoolean; ok = Literal("false"); break;
      case 'n': value.kind = JsonValue::Kind::kNull; ok = Literal("null"); break;
      // Any other first byte is tried as a number, so 'x' fails as "invalid value", while "tru"
      // fails as "invalid literal".
      default: value.kind = JsonValue::Kind::kNumber; ok = ParseNumber(); break;
    }
    if (ok) value.source = text_.substr(start, pos_ - start);
    return ok;
  }

  bool ParseObject(JsonValue& value, int depth) {
    ++pos_;
    SkipBlanks();
    // An empty object is accepted. A trailing comma, as in {"a":1,}, fails because the loop then
    // requires a key.
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("key string expected");
      std::string key;
      if (!ParseString(key)) return false;
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("':' expected");
      ++pos_;
      SkipBlanks();
      JsonValue member;
      if (!ParseValue(member, depth + 1)) return false;
      // Duplicate keys are all kept in source order; Find returns the first.
      value.members.emplace_back(std::move(key), std::move(member));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("',' or '}' expected");
    }
  }

  bool ParseArray(JsonValue& value, int depth) {
    ++pos_;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipBlanks();
      JsonValue item;
      if (!ParseValue(item, depth + 1)) return false;
      value.items.push_back(std::move(item));
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("',' or ']' expected");
    }
  }

  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  // A leading zero may not be followed by digits. At the top level "01" reads 0 and then fails as
  // unexpected text, and "+1" and ".5" fail as invalid values.
  bool ParseNumber() {
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Fail("invalid value");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return Fail("digits expected after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!Digits()) return Fail("digits expected in the exponent");
    }
    return true;
  }

  // The value is built with the most significant digit first: "00e9" gives 0xE9.
  bool Hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return Fail("four hex digits expected");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return Fail("four hex digits expected");
    }
    return true;
  }

  // The branch is chosen by the code point's range. 0xE9 takes the two-byte branch: 0xC0 | 0x03
  // gives 0xC3 and 0x80 | 0x29 gives 0xA9.
  static void AppendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  bool ParseString(std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size()) return Fail("unterminated string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      // Raw bytes below 0x20 must be escaped. Bytes at or above 0x80 are copied as they are,
      // without UTF-8 checks.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in a string");
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      ++pos_;
      if (pos_ >= text_.size()) return Fail("unterminated string");
      const char escape = text_[pos_++];
      switch (escape) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            std::uint32_t low = 0;
            if (!Hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          // Steps back so the error offset points at the escape letter rather than past it.
          --pos_;
          return Fail("invalid escape");
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
  std::size_t errorPos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::Find(std::string_view key) const {
  for (const auto& [name, value] : members) {
    if (name == key) return &value;
  }
  return nullptr;
}

// Each call uses a fresh Parser, so no error state carries over. The result's source views point
// into text and are valid only while it lives.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error) {
  return Parser(text).ParseDocument(error);
}

}  // namespace tools
