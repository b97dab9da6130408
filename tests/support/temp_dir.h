#pragma once
// A fresh folder per test, removed afterwards, and small file helpers that
// work on the native path (UTF-8 on POSIX, UTF-16 on Windows).
#include <filesystem>
#include <cstdint>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as the program forms it: ends with the separator ("\" on
  // Windows, "/" elsewhere), UTF-16.
  std::u16string ProgramPath() const;
  // path() / relative (relative in UTF-8, "/" separated).
  std::filesystem::path operator/(std::string_view relativeUtf8) const;

 private:
  std::filesystem::path path_;
};

std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string ReadBytes(const std::filesystem::path& path);
void WriteBytes(const std::filesystem::path& path, std::string_view bytes);

// zlib stream (RFC 1950) of the bytes at the given level (0-9).
std::string ZlibCompress(std::string_view bytes, int level = 6);
// A zlib stream of `size` zero bytes, built piece by piece: a few hundred
// kilobytes that unpack to any size, without holding that size anywhere.
std::string ZlibOfZeros(std::uint64_t size);

// The bytes that hex digits spell, two digits a byte.
std::string FromHex(std::string_view hex);

}  // namespace testing_support
