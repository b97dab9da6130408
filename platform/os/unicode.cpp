/*
 * Converts between UTF-16 strings and UTF-8, UTF-16 LE and BE byte strings, and Latin-1, with no
 * shared state. Decoders walk bytes or code units and put one U+FFFD in place of each ill-formed
 * piece. Encoders go through ForEachCodePoint, so a lone surrogate in the input leaves as U+FFFD
 * and never as a broken sequence. The two byte orders share one decoder and one encoder that
 * differ only in which byte of a unit comes first.
 */
#include "platform/os/unicode.h"

#include <cstdint>

namespace os {
namespace {

// What every ill-formed sequence and every lone surrogate turns into; it fits in one UTF-16 unit,
// so repairs never change a string's length.
constexpr char16_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Callers pass only scalar values up to U+10FFFF. Example: U+1F600 less 0x10000 is 0xF600; 0xF600
// >> 10 is 0x3D, giving 0xD83D, and 0xF600 & 0x3FF is 0x200, giving 0xDE00.
void AppendCodePoint(std::u16string& out, char32_t point) {
  if (point < 0x10000) {
    out.push_back(static_cast<char16_t>(point));
  } else {
    point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
  }
}

// One to four bytes, chosen by range. Example: U+20AC is below 0x10000, so it becomes 0xE2, 0x80 |
// 0x02 = 0x82, and 0x80 | 0x2C = 0xAC.
void AppendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out.push_back(static_cast<char>(point));
  } else if (point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (point >> 6)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else if (point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (point & 0x3F)));
  }
}

// Walks UTF-16 code units, handing each code point (a lone surrogate as
// U+FFFD) to `emit`.
template <typename Emit>
void ForEachCodePoint(std::u16string_view text, Emit emit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      // Rebuilds the pair. Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      // The low unit is consumed here, so the loop's ++i moves past both units.
      emit(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      emit(kReplacement);
    } else {
      emit(unit);
    }
  }
}

// Uses the same rule as ForEachCodePoint, but works in place, so the result keeps the input's
// length and only lone surrogates are changed.
std::u16string RepairSurrogates(std::u16string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      text[i] = kReplacement;
    }
  }
  return text;
}

std::u16string FromUtf16Bytes(std::string_view bytes, bool bigEndian) {
  std::u16string out;
  // Integer division: 5 bytes give 2 units, and the fifth byte is never read.
  out.resize(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto first = static_cast<unsigned char>(bytes[2 * i]);
    auto second = static_cast<unsigned char>(bytes[2 * i + 1]);
    out[i] = bigEndian ? static_cast<char16_t>(first << 8 | second)
                       : static_cast<char16_t>(second << 8 | first);
  }
  // Decoded bytes may hold any unit, so lone surrogates are replaced here before the text is
  // handed out.
  return RepairSurrogates(std::move(out));
}

std::string ToUtf16Bytes(std::u16string_view text, bool bigEndian) {
  std::string out;
  // The output is always exactly twice the unit count: a kept pair gives 4 bytes from 2 units, and
  // a replaced surrogate gives 2 bytes from 1 unit.
  out.reserve(text.size() * 2);
  auto put = [&](char16_t unit) {
    auto high = static_cast<char>(unit >> 8);
    auto low = static_cast<char>(unit & 0xFF);
    if (bigEndian) {
      out.push_back(high);
      out.push_back(low);
    } else {
      out.push_back(low);
      out.push_back(high);
    }
  };
  ForEachCodePoint(text, [&](char32_t point) {
    if (point < 0x10000) {
      put(static_cast<char16_t>(point));
    } else {
      put(static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10)));
      put(static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF)));
    }
  });
  return out;
}

}  // namespace

// Reserving one unit per byte is enough: a 4-byte sequence gives 2 units, and each other case
// gives at most one unit per byte.
std::u16string Utf8ToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i < size) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // Valid range of the second byte narrows for some leads (no overlongs,
    // no surrogates, nothing above U+10FFFF); one U+FFFD replaces each
    // maximal ill-formed subsequence.
    int length;
    // Bounds for the byte after the lead. The loop resets them to 80..BF after the first
    // continuation byte.
    unsigned char low = 0x80, high = 0xBF;
    char32_t point;
    // C0 and C1 could only encode overlongs; 80..BF alone, and F5..FF, start nothing. Every such
    // byte falls through to the single U+FFFD below.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      point = lead & 0x0F;
      // E0 needs A0..BF, which bars overlongs below U+0800; ED needs 80..9F, which bars
      // U+D800..DFFF. Likewise F0 needs 90.. (nothing below U+10000), and F4 allows ..8F (nothing
      // above U+10FFFF).
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    std::size_t next = i + 1;
    bool complete = true;
    // On a bad byte, next stays on that byte, so it is read again as a lead. Example: E2 82 41
    // gives U+FFFD and then 'A'. Input that ends early gives one U+FFFD, and next stops at size.
    for (int k = 1; k < length; ++k, ++next) {
      if (next >= size) {
        complete = false;
        break;
      }
      auto byte = static_cast<unsigned char>(bytes[next]);
      if (byte < low || byte > high) {
        complete = false;
        break;
      }
      low = 0x80;
      high = 0xBF;
      point = (point << 6) | (byte & 0x3F);
    }
    if (complete) {
      AppendCodePoint(out, point);
    } else {
      out.push_back(kReplacement);
    }
    i = next;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Reserves only a lower bound; the string grows for anything outside ASCII.
  out.reserve(text.size());
  ForEachCodePoint(text, [&](char32_t point) { AppendUtf8(out, point); });
  return out;
}

// Byte-order wrappers around the shared decoder and encoder.
std::u16string Utf16LeToUtf16(std::string_view bytes) { return FromUtf16Bytes(bytes, false); }
std::u16string Utf16BeToUtf16(std::string_view bytes) { return FromUtf16Bytes(bytes, true); }
std::string Utf16ToUtf16Le(std::u16string_view text) { return ToUtf16Bytes(text, false); }
std::string Utf16ToUtf16Be(std::u16string_view text) { return ToUtf16Bytes(text, true); }

std::u16string Latin1ToUtf16(std::string_view bytes) {
  std::u16string out;
  out.resize(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Goes through unsigned char so that byte 0xE9 becomes U+00E9 rather than a sign-extended
    // value.
    out[i] = static_cast<unsigned char>(bytes[i]);
  }
  return out;
}

}  // namespace os
