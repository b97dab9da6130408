#pragma once
// Turning a response body into text by its Content-Type.
#include <optional>
#include <string>
#include <string_view>

namespace http {

// The charset parameter of a Content-Type value (quoted or not, name matched
// without case); nullopt when there is none.
std::optional<std::string> CharsetOf(std::string_view contentType);

// The charset a body is read in: the declared one, else US-ASCII for text/xml
// and +xml types, ISO-8859-1 for other text types; nullopt means byte by byte.
std::optional<std::string> EffectiveCharset(std::string_view contentType);

// Decodes the body by EffectiveCharset; an unknown charset, or none, reads
// each byte as one character U+0000..U+00FF.
std::u16string DecodeBody(std::string_view contentType, std::string_view body);

}  // namespace http
