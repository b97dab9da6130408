// The value type: construction, text, integer and member look-up.
#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace json {
namespace {

// A FixedPoint value stores its number times this scale, giving four decimal places: 2.5 is 25000.
constexpr std::int64_t kFixedScale = 10000;

void AppendAscii(std::u16string& out, std::string_view ascii) {
  out.append(ascii.begin(), ascii.end());
}

void AppendInteger(std::u16string& out, std::int64_t i) {
  // 24 bytes hold the 20 characters of the most negative int64.
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, i);
  AppendAscii(out, std::string_view(buffer, result.ptr - buffer));
}

// Writes the whole part, then "." and the four fraction digits without trailing zeros, but only
// when the fraction is non-zero: 12345 is "1.2345", -5 is "-0.0005", 20000 is "2".
void AppendFixedPoint(std::u16string& out, std::int64_t tenThousandths) {
  // Work on the magnitude as unsigned so that the most negative value has one.
  const bool negative = tenThousandths < 0;
  const std::uint64_t magnitude =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(tenThousandths)
               : static_cast<std::uint64_t>(tenThousandths);
  const std::uint64_t whole = magnitude / kFixedScale;
  std::uint64_t fraction = magnitude % kFixedScale;
  if (negative && magnitude != 0) out += u'-';
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, whole);
  AppendAscii(out, std::string_view(buffer, result.ptr - buffer));
  if (fraction == 0) return;
  char digits[4];
  // Filling from the right pads with leading zeros, so fraction 5 becomes "0005".
  for (int i = 3; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  // The trim stops at a non-zero digit, which exists because fraction is non-zero; 5000 ends as
  // "5".
  int length = 4;
  while (digits[length - 1] == '0') --length;
  out += u'.';
  AppendAscii(out, std::string_view(digits, length));
}

void AppendDouble(std::u16string& out, double d) {
  // JSON has no words for these; null keeps the text readable as JSON.
  if (!std::isfinite(d)) {
    AppendAscii(out, "null");
    return;
  }
  if (d == 0) d = 0;  // no "-0"
  char buffer[32];
  // to_chars without a format gives the shortest text that reads back to the same double, which
  // fits in 32 bytes.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  AppendAscii(out, std::string_view(buffer, result.ptr - buffer));
}

void AppendHex4(std::u16string& out, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  out += u"\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += static_cast<char16_t>(kHex[(value >> shift) & 0xF]);
}

// Escapes only the quote, the backslash and control units; "/", non-ASCII units and lone
// surrogates are copied as they are.
void AppendQuoted(std::u16string& out, std::u16string_view s) {
  out += u'"';
  for (char16_t c : s) {
    switch (c) {
      case u'"': out += u"\\\""; break;
      case u'\\': out += u"\\\\"; break;
      case u'\b': out += u"\\b"; break;
      case u'\f': out += u"\\f"; break;
      case u'\n': out += u"\\n"; break;
      case u'\r': out += u"\\r"; break;
      case u'\t': out += u"\\t"; break;
      default:
        if (c < 0x20) {
          AppendHex4(out, c);
        } else {
          out += c;
        }
    }
  }
  out += u'"';
}

// Recursive; members come out in stored order, duplicates included, with no blanks between tokens.
void AppendJson(std::u16string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: AppendAscii(out, "null"); break;
    case Value::Kind::Boolean: AppendAscii(out, v.boolean() ? "true" : "false"); break;
    case Value::Kind::Integer: AppendInteger(out, v.integer()); break;
    case Value::Kind::FixedPoint: AppendFixedPoint(out, v.integer()); break;
    case Value::Kind::Double: AppendDouble(out, v.number()); break;
    case Value::Kind::String: AppendQuoted(out, v.string()); break;
    case Value::Kind::Array: {
      out += u'[';
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out += u',';
        first = false;
        AppendJson(out, item);
      }
      out += u']';
      break;
    }
    case Value::Kind::Object: {
      out += u'{';
      bool first = true;
      for (const auto& [key, member] : v.members()) {
        if (!first) out += u',';
        first = false;
        AppendQuoted(out, key);
        out += u':';
        AppendJson(out, member);
      }
      out += u'}';
      break;
    }
  }
}

int DigitValue(char16_t c, bool hex) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (!hex) return -1;
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The integer that the whole string spells, else 0.
std::int64_t SpelledInteger(std::u16string_view s) {
  std::size_t i = 0;
  // Blanks only: a tab or another control character spells no integer.
  while (i < s.size() && s[i] == u' ') ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
    negative = s[i] == u'-';
    ++i;
  }
  bool hex = false;
  // A sign may come before the hex marker: "-$10" is -16 and "  -0x1F" is -31. "0x", "x" or a sign
  // alone reaches the empty check below and gives 0.
  if (i < s.size() && (s[i] == u'$' || s[i] == u'x' || s[i] == u'X')) {
    hex = true;
    i += 1;
  } else if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  if (i == s.size()) return 0;
  const unsigned base = hex ? 16 : 10;
  // One more for a negative number, so "-9223372036854775808" fits while "9223372036854775808"
  // gives 0.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    const int digit = DigitValue(s[i], hex);
    if (digit < 0) return 0;
    // magnitude * base + digit stays within limit exactly when this test fails, and the test runs
    // before the multiply could wrap.
    if (magnitude > (limit - static_cast<unsigned>(digit)) / base) return 0;
    magnitude = magnitude * base + static_cast<unsigned>(digit);
  }
  // Negating in unsigned turns a magnitude of 2^63 into the most negative int64.
  return negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                  : static_cast<std::int64_t>(magnitude);
}

std::int64_t RoundFixedPoint(std::int64_t tenThousandths) {
  // Truncating division keeps the quotient's sign with the remainder's.
  std::int64_t whole = tenThousandths / kFixedScale;
  const std::int64_t rest = tenThousandths % kFixedScale;
  const std::int64_t half = kFixedScale / 2;
  const std::int64_t step = rest < 0 ? -1 : 1;
  const std::int64_t restMagnitude = rest < 0 ? -rest : rest;
  // Halves go to the even neighbour in either sign: 25000 gives 2, 35000 gives 4, -15000 gives -2
  // (whole -1 is odd, step -1), and -25001 gives -3.
  if (restMagnitude > half || (restMagnitude == half && whole % 2 != 0)) whole += step;
  return whole;
}

std::int64_t RoundDouble(double d) {
  if (!std::isfinite(d)) return 0;
  // Done by hand rather than with the current rounding mode, which is global.
  double whole = std::floor(d);
  const double rest = d - whole;  // exact for every double
  // floor puts rest in [0, 1): 2.5 gives whole 2 and stays 2, while -2.5 gives whole -3 and rest
  // 0.5, and the odd -3 moves up to -2.
  if (rest > 0.5 || (rest == 0.5 && std::fmod(whole, 2.0) != 0)) whole += 1;
  constexpr double kTwoTo63 = 9223372036854775808.0;
  // Only values within int64 range, -2^63 included and 2^63 excluded, reach the cast.
  if (whole >= kTwoTo63 || whole < -kTwoTo63) return 0;
  return static_cast<std::int64_t>(whole);
}

}  // namespace

Value Value::MakeNull() { return Value(); }

// Each Make* starts from the default null value and sets the kind and one field; the other fields
// keep their defaults.
Value Value::MakeBoolean(bool b) {
  Value v;
  v.kind_ = Kind::Boolean;
  v.boolean_ = b;
  return v;
}

Value Value::MakeInteger(std::int64_t i) {
  Value v;
  v.kind_ = Kind::Integer;
  v.integer_ = i;
  return v;
}

Value Value::MakeFixedPoint(std::int64_t tenThousandths) {
  Value v;
  v.kind_ = Kind::FixedPoint;
  // FixedPoint shares integer_ with Integer; only kind_ tells which reading applies.
  v.integer_ = tenThousandths;
  return v;
}

Value Value::MakeDouble(double d) {
  Value v;
  v.kind_ = Kind::Double;
  v.double_ = d;
  return v;
}

Value Value::MakeString(std::u16string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}

Value Value::MakeArray(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::MakeObject(std::vector<std::pair<std::u16string, Value>> members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

std::u16string Value::Text() const {
  // A top-level string comes back raw, without quotes or escapes; strings inside arrays and
  // objects are written quoted.
  if (kind_ == Kind::String) return string_;
  std::u16string out;
  AppendJson(out, *this);
  return out;
}

std::int64_t Value::Integer() const {
  switch (kind_) {
    case Kind::Boolean: return boolean_ ? 1 : 0;
    case Kind::Integer: return integer_;
    case Kind::FixedPoint: return RoundFixedPoint(integer_);
    case Kind::Double: return RoundDouble(double_);
    case Kind::String: return SpelledInteger(string_);
    case Kind::Null:
    case Kind::Array:
    case Kind::Object: return 0;
  }
  // Reached only for a kind outside the enumerators; it gives every path a return value.
  return 0;
}

const Value* Value::Find(std::u16string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  // Searching from the back makes the last duplicate win: in {"a":1,"a":2}, "a" finds 2. Cost is
  // linear in the member count.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

}  // namespace json
