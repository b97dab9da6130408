/*
 * Reads and writes the line lists used for settings and catalogues. LoadFromBytes picks the
 * encoding from a byte-order mark, else ANSI, and keeps it in encoding_; it cuts the text at the
 * first NUL and splits it into lines. SaveToBytes and EncodeLine write in that same encoding with
 * CR LF after each line, and only SaveToBytes adds the mark. So bytes from EncodeLine can be
 * appended to a saved file as one more line.
 */
#include "update/records/text_list.h"

#include "platform/os/codepage.h"
#include "platform/os/files.h"
#include "platform/os/unicode.h"

namespace updater {

std::u16string Trim(std::u16string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && text[begin] <= u' ') ++begin;
  while (end > begin && text[end - 1] <= u' ') --end;
  return std::u16string(text.substr(begin, end - begin));
}

void TextList::LoadFromFile(std::u16string_view path, std::size_t maxBytes, std::size_t maxLines) {
  const std::string bytes = os::ReadRegularFile(path, maxBytes);
  LoadFromBytes(bytes, maxLines);
}

void TextList::LoadFromBytes(std::string_view bytes, std::size_t maxLines) {
  std::u16string text;
  auto startsWith = [&](std::string_view mark) { return bytes.substr(0, mark.size()) == mark; };
  if (startsWith("\xEF\xBB\xBF")) {
    encoding_ = TextEncoding::Utf8;
    text = os::Utf8ToUtf16(bytes.substr(3));
  } else if (startsWith("\xFF\xFE")) {
    encoding_ = TextEncoding::Utf16Le;
    text = os::Utf16LeToUtf16(bytes.substr(2));
  } else if (startsWith("\xFE\xFF")) {
    encoding_ = TextEncoding::Utf16Be;
    text = os::Utf16BeToUtf16(bytes.substr(2));
  } else {
    encoding_ = TextEncoding::Ansi;
    // Decoding stops at the first NUL anyway; cut before converting.
    const std::size_t nul = bytes.find('\0');
    text = os::FromAnsi(bytes.substr(0, nul));
  }
  // A NUL that the Unicode decodings produce also ends the text; the ANSI branch already cut at
  // it.
  const std::size_t nul = text.find(u'\0');
  if (nul != std::u16string::npos) text.resize(nul);

  lines_.clear();
  std::size_t start = 0;
  const std::size_t size = text.size();
  while (start < size) {
    std::size_t end = start;
    while (end < size && text[end] != u'\r' && text[end] != u'\n') ++end;
    // This is checked before each append, so a text of exactly maxLines lines loads and one more
    // throws. The list is swapped for an empty vector to free its memory, not just cleared.
    if (lines_.size() == maxLines) {
      lines_ = std::vector<std::u16string>();
      throw TooManyLines("more than " + std::to_string(maxLines) + " lines");
    }
    lines_.emplace_back(text, start, end - start);
    // CR LF counts as one break and a lone CR or LF as one each, so "a\r\rb" gives "a", "", "b". A
    // trailing break adds no empty line because the loop stops at the size.
    if (end < size && text[end] == u'\r' && end + 1 < size && text[end + 1] == u'\n') {
      start = end + 2;
    } else {
      start = end + 1;
    }
  }
}

std::string TextList::EncodeLine(std::u16string_view line) const {
  std::u16string withBreak(line);
  withBreak += u"\r\n";
  switch (encoding_) {
    case TextEncoding::Utf8:
      return os::Utf16ToUtf8(withBreak);
    case TextEncoding::Utf16Le:
      return os::Utf16ToUtf16Le(withBreak);
    case TextEncoding::Utf16Be:
      return os::Utf16ToUtf16Be(withBreak);
    case TextEncoding::None:
    case TextEncoding::Ansi:
      break;
  }
  return os::ToAnsi(withBreak);
}

std::string TextList::SaveToBytes() const {
  std::u16string text;
  std::size_t total = 0;
  for (const auto& line : lines_) total += line.size() + 2;
  text.reserve(total);
  for (const auto& line : lines_) {
    text += line;
    text += u"\r\n";
  }
  switch (encoding_) {
    case TextEncoding::Utf8:
      return "\xEF\xBB\xBF" + os::Utf16ToUtf8(text);
    case TextEncoding::Utf16Le:
      return "\xFF\xFE" + os::Utf16ToUtf16Le(text);
    case TextEncoding::Utf16Be:
      return "\xFE\xFF" + os::Utf16ToUtf16Be(text);
    case TextEncoding::None:
    case TextEncoding::Ansi:
      break;
  }
  return os::ToAnsi(text);
}

void TextList::SaveToFile(std::u16string_view path) const { os::WriteWholeFile(path, SaveToBytes()); }

std::u16string TextList::Line(int i) const {
  const std::u16string& line = lines_[static_cast<std::size_t>(i)];
  if (line.size() <= kMaxLineRead) return line;
  return line.substr(0, kMaxLineRead);
}

// Unlike SaveToBytes, no break follows the last line.
std::u16string TextList::Text() const {
  std::u16string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i != 0) text += u"\r\n";
    text += lines_[i];
  }
  return text;
}

}  // namespace updater
