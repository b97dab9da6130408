/*
 * Finds the charset a response body is written in from its Content-Type value and decodes the body
 * to UTF-16 text. CharsetOf scans the parameters after the media type, EffectiveCharset falls back
 * to a default chosen by media type, and DecodeBody passes the chosen charset to
 * os::DecodeCharset. When no charset applies, or it cannot be decoded, each byte is widened on its
 * own.
 */
#include "platform/http/charset.h"

#include <algorithm>

#include "platform/http/ascii.h"
#include "platform/os/codepage.h"

namespace http {
namespace {

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), AsciiLower);
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The unsigned cast keeps bytes 0x80..0xFF as U+0080..U+00FF rather than sign-extending them.
std::u16string ByteByByte(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (char c : bytes) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<std::string> CharsetOf(std::string_view contentType) {
  // media-type *( ";" name "=" ( token / quoted-string ) )
  std::size_t i = contentType.find(';');
  while (i != std::string_view::npos && i < contentType.size()) {
    ++i;  // past the ";"
    const std::size_t nameEnd = contentType.find_first_of("=;", i);
    if (nameEnd == std::string_view::npos) return std::nullopt;
    // A ';' before any '=' is a parameter without a value: i stays on it so the next pass skips
    // it, as with "flag" in "text/plain; flag; charset=utf-8".
    if (contentType[nameEnd] == ';') {
      i = nameEnd;  // a parameter without a value
      continue;
    }
    const std::string name = LowerCopy(Trim(contentType.substr(i, nameEnd - i)));
    i = nameEnd + 1;
    while (i < contentType.size() && IsBlank(contentType[i])) ++i;

    std::string value;
    if (i < contentType.size() && contentType[i] == '"') {
      // An unclosed quoted string runs to the end.
      for (++i; i < contentType.size() && contentType[i] != '"'; ++i) {
        // A backslash takes the next character as it is, so "a\"b" gives a"b.
        if (contentType[i] == '\\' && i + 1 < contentType.size()) ++i;
        value.push_back(contentType[i]);
      }
      i = contentType.find(';', i);
    } else {
      const std::size_t valueEnd = contentType.find(';', i);
      value = std::string(Trim(contentType.substr(i, valueEnd - i)));
      i = valueEnd;
    }
    // Only the first charset parameter counts; an empty one means none, and later ones are not
    // looked at.
    if (name == "charset") {
      if (value.empty()) return std::nullopt;
      return value;
    }
  }
  return std::nullopt;
}

std::optional<std::string> EffectiveCharset(std::string_view contentType) {
  if (auto declared = CharsetOf(contentType)) return declared;
  const std::string mediaType = LowerCopy(Trim(contentType.substr(0, contentType.find(';'))));
  const bool xml =
      mediaType == "text/xml" ||
      (mediaType.size() > 4 && mediaType.compare(mediaType.size() - 4, 4, "+xml") == 0);
  if (xml) return std::string("US-ASCII");
  if (mediaType.rfind("text/", 0) == 0) return std::string("ISO-8859-1");
  return std::nullopt;
}

std::u16string DecodeBody(std::string_view contentType, std::string_view body) {
  if (const auto charset = EffectiveCharset(contentType)) {
    if (auto text = os::DecodeCharset(*charset, body)) return std::move(*text);
  }
  return ByteByByte(body);
}

}  // namespace http
