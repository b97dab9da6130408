/*
 * Escapes file names for URLs and reverses such escapes. HttpFormEncode walks the bytes once,
 * copying those InPassSet accepts, turning spaces into "+" and writing every other byte as two
 * upper-case hex digits; PercentDecode reads "%XX" back through HexValue.
 */
#include "update/download/http_form_encode.h"

namespace updater {
namespace {

// Taken as unsigned char, so every byte from 0x80 up falls outside the set and is escaped.
bool InPassSet(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  switch (c) {
    case '!': case '$': case '\'': case '(': case ')': case '*':
    case '-': case '.': case '@': case '_':
      return true;
    default:
      return false;
  }
}

// Accepts either case; -1 marks a character that is not a hex digit.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string HttpFormEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes after the first zero are ignored, even if the view goes on.
    if (c == 0) break;
    if (InPassSet(c)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High nibble first: byte 0xE9 becomes "%E9", "~" becomes "%7E".
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && i + 2 <= text.size() - 1) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      // A "%" not followed by two hex digits, as in "%G1", is copied as it stands.
      if (high >= 0 && low >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, the letter "A".
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace updater
