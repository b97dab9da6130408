// Without a Windows ANSI code page, code page 936 plays its part, converted
// with Windows' own table of it (glibc's "CP936" differs from it, at 0xFF
// and in the best-fit characters among others). iconv serves GB18030, a
// charset that only HTTP bodies name.
#include <iconv.h>

#include <bit>
#include <cerrno>

#include "platform/os/codepage.h"
#include "platform/os/codepage_internal.h"
#include "platform/os/cp936/cp936_table.h"
#include "platform/os/error.h"

namespace os {
namespace {

constexpr const char* kNativeUtf16 =
    std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";

// One conversion descriptor per direction and thread: iconv descriptors
// carry state and must not be shared between threads, and opening one per
// call would dominate the cost of converting a large catalogue line by line.
class Converter {
 public:
  Converter(const char* to, const char* from) : descriptor_(iconv_open(to, from)) {
    if (descriptor_ == reinterpret_cast<iconv_t>(-1)) {
      ThrowLastError(std::string("iconv_open ") + from + " -> " + to);
    }
  }
  ~Converter() { iconv_close(descriptor_); }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Converts whole runs at once; only where iconv stops on an invalid or
  // unrepresentable unit is one input unit of `unitSize` bytes replaced by
  // `replacement`, and conversion goes on after it.
  std::string Convert(std::string_view input, std::size_t unitSize, std::string_view replacement,
                      std::size_t outputPerInputByte) {
    std::string out;
    out.resize(input.size() * outputPerInputByte + 16);
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    std::size_t used = 0;
    iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    while (inLeft > 0) {
      char* outPtr = out.data() + used;
      std::size_t outLeft = out.size() - used;
      const std::size_t result = iconv(descriptor_, &in, &inLeft, &outPtr, &outLeft);
      used = out.size() - outLeft;
      if (result != static_cast<std::size_t>(-1)) break;
      if (errno == E2BIG) {
        out.resize(out.size() * 2 + 16);
        continue;
      }
      // EILSEQ, or EINVAL for a unit cut off at the end of the input.
      const std::size_t skip = inLeft < unitSize ? inLeft : unitSize;
      in += skip;
      inLeft -= skip;
      if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + 16);
      out.replace(used, replacement.size(), replacement);
      used += replacement.size();
      iconv(descriptor_, nullptr, nullptr, nullptr, nullptr);
    }
    out.resize(used);
    return out;
  }

 private:
  iconv_t descriptor_;
};

bool IsAscii(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

bool IsAscii(std::string_view bytes) {
  for (char c : bytes) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::u16string FromNativeUtf16Bytes(const std::string& bytes) {
  std::u16string text(bytes.size() / 2, u'\0');
  std::copy(bytes.data(), bytes.data() + text.size() * 2, reinterpret_cast<char*>(text.data()));
  return text;
}

std::string EncodeGbk(std::u16string_view text) {
  if (IsAscii(text)) return std::string(text.begin(), text.end());
  return detail::EncodeCp936(text);
}

std::u16string Decode(std::string_view bytes, int codePage) {
  if (IsAscii(bytes)) return std::u16string(bytes.begin(), bytes.end());
  if (codePage != detail::kCodePageGb18030) return detail::DecodeCp936(bytes);
  std::string question(2, '\0');
  const char16_t mark = u'?';
  std::copy(reinterpret_cast<const char*>(&mark), reinterpret_cast<const char*>(&mark) + 2,
            question.data());
  thread_local Converter fromGb18030(kNativeUtf16, "GB18030");
  return FromNativeUtf16Bytes(fromGb18030.Convert(bytes, 1, question, 2));
}

}  // namespace

namespace detail {
std::u16string DecodeCodePage(int codePage, std::string_view bytes) {
  return Decode(bytes, codePage);
}
}  // namespace detail

std::string ToAnsi(std::u16string_view text) { return EncodeGbk(text); }
std::u16string FromAnsi(std::string_view bytes) { return Decode(bytes, detail::kCodePageGbk); }
std::string ToCodePage936(std::u16string_view text) { return EncodeGbk(text); }
std::u16string FromCodePage936(std::string_view bytes) {
  return Decode(bytes, detail::kCodePageGbk);
}

}  // namespace os
