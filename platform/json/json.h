#pragma once
// A lenient JSON reader: the first complete value of a text; comments, single
// quotes, unquoted keys and bare words are accepted.
//
// What the reader accepts besides standard JSON:
// - comments /* ... */ and // ... (to the next CR or LF) wherever blanks may
//   stand; blanks are space, tab, CR and LF; one U+FEFF at the very start is
//   skipped;
// - strings and keys in single quotes (\' is an escape in both quote kinds);
// - an escape that JSON does not know keeps the escaped character ("\q" is
//   "q"), and so does "\u" without four hex digits; control characters may
//   stand unescaped inside strings;
// - unquoted keys and bare words in place of a value. Both end before a blank,
//   one of , : [ ] { } or a comment start; "/" alone does not end them. A bare
//   word that is exactly true, false or null is that keyword; one that is a
//   JSON number is that number; any other (0x1F, 01, +5, .5, True) is a
//   string;
// - a comma before the closing ] or }.
// Whatever follows the first complete value is ignored. Containers nest at most
// kMaxDepth deep; deeper text yields no value.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace json {

inline constexpr int kMaxDepth = 512;

class Value {
 public:
  enum class Kind { Null, Boolean, Integer, FixedPoint, Double, String, Array, Object };

  Kind kind() const { return kind_; }
  bool IsObject() const { return kind_ == Kind::Object; }

  // The value's text: a string as is; numbers, true/false/null in their JSON
  // form; objects and arrays written back as compact JSON.
  // A fixed-point number drops trailing zeros (2.5000 is "2.5", 2.0 is "2");
  // a double is written in its shortest round-trip form, -0 as "0" and
  // infinities and NaN as "null", so that the text always reads back as JSON.
  std::u16string Text() const;
  // The value's integer (64-bit). A string gives the integer that the whole
  // string spells: spaces and tabs first, an optional sign, then decimal
  // digits or hex digits after $, x, X, 0x or 0X; anything else, and a value
  // outside 64 bits, gives 0. Fractions round to nearest, halves to even;
  // NaN, infinities and doubles outside 64 bits give 0. true is 1; false,
  // null, objects and arrays are 0.
  std::int64_t Integer() const;

  // Object member look-up, exact and case-sensitive; nullptr when absent or
  // when this is no object. With a key given twice the last one wins.
  const Value* Find(std::u16string_view key) const;

  // Construction (used by the reader and by tests).
  static Value MakeNull();
  static Value MakeBoolean(bool b);
  static Value MakeInteger(std::int64_t i);
  static Value MakeFixedPoint(std::int64_t tenThousandths);  // value * 10000
  static Value MakeDouble(double d);
  static Value MakeString(std::u16string s);
  static Value MakeArray(std::vector<Value> items);
  static Value MakeObject(std::vector<std::pair<std::u16string, Value>> members);

  bool boolean() const { return boolean_; }
  std::int64_t integer() const { return integer_; }  // Integer, FixedPoint (x10000)
  double number() const { return double_; }
  const std::u16string& string() const { return string_; }
  const std::vector<Value>& items() const { return items_; }
  // In the order of the text, duplicates included.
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
