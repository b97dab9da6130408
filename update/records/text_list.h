#pragma once
// The text list: an ordered list of UTF-16 lines, the one text-file format of
// the program (settings files, server and local catalogues, the hidden lists).
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

enum class TextEncoding { None, Ansi, Utf8, Utf16Le, Utf16Be };

// Removes U+0000..U+0020 from both ends, nothing else.
std::u16string Trim(std::u16string_view text);

class TextList {
 public:
  // Longest part of a line that reading a line gives back.
  static constexpr std::size_t kMaxLineRead = 4096;

  // A load passed its limit of lines; the list is left empty.
  class TooManyLines : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };
  static constexpr std::size_t kNoLineLimit = static_cast<std::size_t>(-1);

  // Replaces the content with the file's lines. The file lies in the
  // installation folder, where others may have put anything under its name:
  // it is opened letting others read but not write, without following a
  // link, must be a regular file and is refused past `maxBytes` before it
  // is read. Throws os::Error when that fails, and TooManyLines past
  // `maxLines` lines (each line costs memory of its own, however short).
  void LoadFromFile(std::u16string_view path, std::size_t maxBytes, std::size_t maxLines = kNoLineLimit);
  // The decoding half of a load: byte-order mark, else the ANSI code page;
  // text ends at the first NUL; CR LF, CR and LF end lines.
  void LoadFromBytes(std::string_view bytes, std::size_t maxLines = kNoLineLimit);

  // Every line followed by CR LF in the remembered encoding (ANSI when never
  // loaded), with a byte-order mark for the Unicode encodings.
  std::string SaveToBytes() const;
  // Creates or replaces the file; throws os::Error.
  void SaveToFile(std::u16string_view path) const;
  // The bytes one line adds to a save (for appending to a saved file).
  std::string EncodeLine(std::u16string_view line) const;

  int Count() const { return static_cast<int>(lines_.size()); }
  bool Empty() const { return lines_.empty(); }
  // At most the first 4096 characters of line i.
  std::u16string Line(int i) const;
  // The whole line, for the few places that must not cut it.
  const std::u16string& FullLine(int i) const { return lines_[static_cast<std::size_t>(i)]; }
  void Append(std::u16string line) { lines_.push_back(std::move(line)); }
  void Delete(int i) { lines_.erase(lines_.begin() + i); }
  void Clear() { lines_.clear(); }
  // Lines joined by CR LF.
  std::u16string Text() const;

  TextEncoding encoding() const { return encoding_; }
  std::vector<std::u16string>& lines() { return lines_; }
  const std::vector<std::u16string>& lines() const { return lines_; }

 private:
  std::vector<std::u16string> lines_;
  TextEncoding encoding_ = TextEncoding::None;
};

}  // namespace updater
