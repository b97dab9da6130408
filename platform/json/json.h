#pragma once
// A lenient JSON reader: the first complete value of a text; comments, single
// quotes, unquoted keys and bare words are accepted.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

class Value {
 public:
  enum class Kind { Null, Boolean, Integer, FixedPoint, Double, String, Array, Object };

  Kind kind() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // The value's text: a string as is; numbers, true/false/null in their JSON
  // form; objects and arrays written back as compact JSON.
  std::u16string Text() const;
  // The value's integer (64-bit); strings as spelled in decimal or hex.
  std::int64_t Integer() const;

  // Object member look-up, exact and case-sensitive; nullptr when absent.
  const Value* Find(std::u16string_view key) const;

  // Construction (used by the reader and by tests).
  static Value Null();
  static Value Boolean(bool b);
  static Value Integer(std::int64_t i);
  static Value FixedPoint(std::int64_t tenThousandths);  // value * 10000
  static Value Double(double d);
  static Value String(std::u16string s);
  static Value Array(std::vector<Value> items);
  static Value Object(std::vector<std::pair<std::u16string, Value>> members);

  bool boolean() const { return boolean_; }
  std::int64_t integer() const { return integer_; }  // Integer, FixedPoint (x10000)
  double number() const { return double_; }
  const std::u16string& string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  const std::vector<std::pair<std::u16string, Value>>& members() const { return members_; }

 private:
  Kind kind_ = Kind::Null;
  bool boolean_ = false;
  std::int64_t integer_ = 0;
  double double_ = 0;
  std::u16string string_;
  std::vector<Value> items_;
  std::vector<std::pair<std::u16string, Value>> members_;
};

// Reads the first complete value; whatever follows it is ignored.
// nullopt when the text holds no complete value.
std::optional<Value> ReadFirstValue(std::u16string_view text);

}  // namespace json
