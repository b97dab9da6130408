// The lenient reader. Recursive descent; the recursion is bounded by
// kMaxDepth, and every character is looked at a bounded number of times.
#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "platform/json/json.h"

namespace json {
namespace {

// Only these four are blanks; form feed, vertical tab and non-ASCII spaces stay part of a bare
// word.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; }

bool IsStructural(char16_t c) {
  return c == u',' || c == u':' || c == u'[' || c == u']' || c == u'{' || c == u'}';
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The decimal exponent of the leading significant digit, clamped; used only to
// tell overflow from underflow when a double is out of range.
std::int64_t LeadingExponent(std::u16string_view integerDigits, std::u16string_view fractionDigits,
                             std::u16string_view exponentDigits, bool exponentNegative) {
  // Clamping keeps exponent * 10 + 9 well inside int64 for any number of exponent digits.
  constexpr std::int64_t kClamp = 1'000'000'000;
  std::int64_t exponent = 0;
  for (char16_t c : exponentDigits) {
    exponent = exponent * 10 + (c - u'0');
    if (exponent > kClamp) exponent = kClamp;
  }
  if (exponentNegative) exponent = -exponent;
  std::int64_t lead;
  // A JSON integer part other than "0" has no leading zero, so its first digit leads: "123e5"
  // gives 2 + 5 = 7.
  if (integerDigits != u"0") {
    lead = static_cast<std::int64_t>(std::min<std::size_t>(integerDigits.size(), kClamp)) - 1;
  } else {
    // Otherwise the first non-zero fraction digit leads: "0.00012e-400" gives -4 - 400.
    std::size_t k = 0;
    while (k < fractionDigits.size() && fractionDigits[k] == u'0') ++k;
    lead = -static_cast<std::int64_t>(std::min<std::size_t>(k, kClamp)) - 1;
  }
  return lead + exponent;
}

// A JSON number spelled by the whole token, as Integer, FixedPoint or Double;
// nullopt when the token is no JSON number.
std::optional<Value> NumberFromToken(std::u16string_view token) {
  std::size_t i = 0;
  const bool negative = i < token.size() && token[i] == u'-';
  if (negative) ++i;
  const std::size_t integerStart = i;
  // A leading 0 takes only itself, so "01" leaves "1" unread and fails the end check; "+5" and
  // ".5" fail right here.
  if (i < token.size() && token[i] == u'0') {
    ++i;
  } else if (i < token.size() && IsDigit(token[i])) {
    while (i < token.size() && IsDigit(token[i])) ++i;
  } else {
    return std::nullopt;
  }
  const std::u16string_view integerDigits = token.substr(integerStart, i - integerStart);
  std::u16string_view fractionDigits;
  bool hasFraction = false;
  if (i < token.size() && token[i] == u'.') {
    const std::size_t start = ++i;
    while (i < token.size() && IsDigit(token[i])) ++i;
    // A point needs a digit after it, so "1." stays a bare-word string; "1e" and "1e+" fail the
    // same way below.
    if (i == start) return std::nullopt;
    fractionDigits = token.substr(start, i - start);
    hasFraction = true;
  }
  std::u16string_view exponentDigits;
  bool hasExponent = false;
  bool exponentNegative = false;
  if (i < token.size() && (token[i] == u'e' || token[i] == u'E')) {
    ++i;
    if (i < token.size() && (token[i] == u'+' || token[i] == u'-')) {
      exponentNegative = token[i] == u'-';
      ++i;
    }
    const std::size_t start = i;
    while (i < token.size() && IsDigit(token[i])) ++i;
    if (i == start) return std::nullopt;
    exponentDigits = token.substr(start, i - start);
    hasExponent = true;
  }
  if (i != token.size()) return std::nullopt;

  // Without an exponent and with at most four fraction digits, the value is exact in
  // ten-thousandths. "-2.5" pushes 2,5,0,0,0 and gives FixedPoint -25000; "2.0" gives FixedPoint
  // 20000, not Integer; "1.23456" goes to the double path.
  if (!hasExponent && (!hasFraction || fractionDigits.size() <= 4)) {
    const std::uint64_t limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    bool fits = true;
    auto push = [&](unsigned digit) {
      // Overflow only marks the value as not fitting; "99999999999999999999" then falls through to
      // a Double.
      if (magnitude > (limit - digit) / 10) {
        fits = false;
      } else {
        magnitude = magnitude * 10 + digit;
      }
    };
    for (std::size_t k = 0; fits && k < integerDigits.size(); ++k) push(integerDigits[k] - u'0');
    if (hasFraction) {
      // Scale to ten-thousandths: the fraction's digits padded with zeros to four.
      for (std::size_t k = 0; fits && k < 4; ++k) {
        push(k < fractionDigits.size() ? static_cast<unsigned>(fractionDigits[k] - u'0') : 0u);
      }
    }
    if (fits) {
      const auto signedValue = negative ? static_cast<std::int64_t>(std::uint64_t{0} - magnitude)
                                        : static_cast<std::int64_t>(magnitude);
      return hasFraction ? Value::MakeFixedPoint(signedValue) : Value::MakeInteger(signedValue);
    }
  }

  // The token is plain ASCII now, in the form from_chars reads.
  std::string ascii(token.begin(), token.end());
  double d = 0;
  const auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), d);
  // from_chars leaves d unchanged on a range error, so the sign of the leading exponent picks
  // infinity for overflow and zero for underflow: "1e400" gives infinity, "-1e-400" gives -0.
  if (result.ec == std::errc::result_out_of_range) {
    const bool overflow =
        LeadingExponent(integerDigits, fractionDigits, exponentDigits, exponentNegative) > 0;
    d = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (negative) d = -d;
  }
  return Value::MakeDouble(d);
}

// Holds a view of the text and a cursor; each Read method starts at pos_ and leaves it just past
// what it consumed. A false result passes up through every caller to ReadFirst.
class Reader {
 public:
  explicit Reader(std::u16string_view text) : text_(text) {
    // Only a U+FEFF at index 0 is skipped; anywhere else it is ordinary text.
    if (!text_.empty() && text_[0] == u'\uFEFF') pos_ = 1;
  }

  std::optional<Value> ReadFirst() {
    Value v;
    // Nothing after the value is read, not even trailing blanks; a text of only blanks and
    // comments gives nullopt.
    if (!ReadValue(v, 0)) return std::nullopt;
    return v;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char16_t Peek() const { return text_[pos_]; }

  bool AtCommentStart() const {
    // Needs two characters, so a "/" at the very end is no comment start.
    return pos_ + 1 < text_.size() && text_[pos_] == u'/' &&
           (text_[pos_ + 1] == u'*' || text_[pos_ + 1] == u'/');
  }

  // Skips blanks and comments. An unterminated block comment runs to the end,
  // so whatever was expected next is missing.
  void SkipBlanks() {
    while (!AtEnd()) {
      if (IsBlank(Peek())) {
        ++pos_;
      } else if (AtCommentStart()) {
        if (text_[pos_ + 1] == u'/') {
          // The CR or LF is left for the next pass, which skips it as a blank.
          pos_ += 2;
          while (!AtEnd() && Peek() != u'\n' && Peek() != u'\r') ++pos_;
        } else {
          const std::size_t close = text_.find(u"*/", pos_ + 2);
          pos_ = close == std::u16string_view::npos ? text_.size() : close + 2;
        }
      } else {
        return;
      }
    }
  }

  // A bare word or unquoted key: up to a blank, a structural character or a
  // comment start. Empty when one of those stands here.
  std::u16string_view ReadWord() {
    // Quotes do not end a word: ab"c is one word.
    const std::size_t start = pos_;
    while (!AtEnd() && !IsBlank(Peek()) && !IsStructural(Peek()) && !AtCommentStart()) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  bool ReadString(std::u16string& out) {
    // Precondition: the cursor is on the opening quote; the other quote kind is plain text inside,
    // as in 'say "hi"'.
    const char16_t quote = Peek();
    ++pos_;
    while (!AtEnd()) {
      // Copy the plain run at once.
      const std::size_t start = pos_;
      while (!AtEnd() && Peek() != quote && Peek() != u'\\') ++pos_;
      out.append(text_.substr(start, pos_ - start));
      if (AtEnd()) break;
      if (Peek() == quote) {
        ++pos_;
        return true;
      }
      ++pos_;  // the backslash
      if (AtEnd()) break;
      const char16_t escaped = text_[pos_++];
      switch (escaped) {
        case u'b': out += u'\b'; break;
        case u'f': out += u'\f'; break;
        case u'n': out += u'\n'; break;
        case u'r': out += u'\r'; break;
        case u't': out += u'\t'; break;
        case u'u': {
          unsigned unit = 0;
          bool valid = pos_ + 4 <= text_.size();
          for (std::size_t k = 0; valid && k < 4; ++k) {
            const int h = HexValue(text_[pos_ + k]);
            if (h < 0) valid = false;
            unit = unit * 16 + static_cast<unsigned>(h);
          }
          if (valid) {
            // Surrogate pairs come as two escapes, each one UTF-16 unit.
            out += static_cast<char16_t>(unit);
            pos_ += 4;
          } else {
            out += u'u';
          }
          break;
        }
        default: out += escaped; break;  // ", ', \, / and unknown escapes
      }
    }
    // Also reached when the text ends just after a backslash.
    return false;  // cut off inside the string
  }

  bool ReadValue(Value& out, int depth) {
    SkipBlanks();
    if (AtEnd()) return false;
    const char16_t c = Peek();
    // A container gets depth + 1 and reads its items at that same depth, so the n-th nested level
    // is checked as n against kMaxDepth: 512 levels are read, 513 fail.
    if (c == u'{') return ReadObject(out, depth + 1);
    if (c == u'[') return ReadArray(out, depth + 1);
    if (c == u'"' || c == u'\'') {
      std::u16string s;
      if (!ReadString(s)) return false;
      out = Value::MakeString(std::move(s));
      return true;
    }
    const std::u16string_view word = ReadWord();
    // Comments are already skipped, so an empty word means a structural character stands where a
    // value should: "[,1]" and "{"a":}" fail.
    if (word.empty()) return false;
    // Keywords are case-sensitive; "True" and "0x1F" fall through to strings.
    if (word == u"true" || word == u"false") {
      out = Value::MakeBoolean(word == u"true");
    } else if (word == u"null") {
      out = Value::MakeNull();
    } else if (auto number = NumberFromToken(word)) {
      out = std::move(*number);
    } else {
      out = Value::MakeString(std::u16string(word));
    }
    return true;
  }

  bool ReadArray(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // [
    std::vector<Value> items;
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return false;
      // Reached after "[" or a comma; "[1,]" ends here, while "[,]" and "[1,,2]" fail in
      // ReadValue.
      if (Peek() == u']') break;  // empty, or after a trailing comma
      Value item;
      if (!ReadValue(item, depth)) return false;
      items.push_back(std::move(item));
      SkipBlanks();
      if (AtEnd()) return false;
      if (Peek() == u']') break;
      // Two items without a comma, as in "[1 2]", fail here.
      if (Peek() != u',') return false;
      ++pos_;
    }
    ++pos_;  // ]
    out = Value::MakeArray(std::move(items));
    return true;
  }

  bool ReadObject(Value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++pos_;  // {
    std::vector<std::pair<std::u16string, Value>> members;
    for (;;) {
      SkipBlanks();
      if (AtEnd()) return false;
      if (Peek() == u'}') break;  // empty, or after a trailing comma
      std::u16string key;
      if (Peek() == u'"' || Peek() == u'\'') {
        if (!ReadString(key)) return false;
      } else {
        // A bare key stays text as written: {true:1} has the key "true", and {a b:1} stops the key
        // at the blank, finds no colon and fails.
        const std::u16string_view word = ReadWord();
        if (word.empty()) return false;
        key.assign(word);
      }
      SkipBlanks();
      if (AtEnd() || Peek() != u':') return false;
      ++pos_;
      Value member;
      if (!ReadValue(member, depth)) return false;
      members.emplace_back(std::move(key), std::move(member));
      SkipBlanks();
      if (AtEnd()) return false;
      if (Peek() == u'}') break;
      if (Peek() != u',') return false;
      ++pos_;
    }
    ++pos_;  // }
    out = Value::MakeObject(std::move(members));
    return true;
  }

  std::u16string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// The returned Value holds its own copies of every string, so it does not refer to text after the
// call.
std::optional<Value> ReadFirstValue(std::u16string_view text) { return Reader(text).ReadFirst(); }

}  // namespace json
