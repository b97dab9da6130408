// The table the build without a Windows ANSI code page converts with,
// against the system's own code page 936 (run under Wine): every single
// byte, every byte pair, every UTF-16 unit, and runs of bytes where a lead
// byte meets another lead byte, a NUL or the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/os/cp936/cp936_table.h"

namespace {

std::u16string SystemDecode(const std::string& bytes) {
  const int size = MultiByteToWideChar(936, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  std::u16string out(static_cast<std::size_t>(size > 0 ? size : 0), u'\0');
  if (size > 0) {
    MultiByteToWideChar(936, 0, bytes.data(), static_cast<int>(bytes.size()),
                        reinterpret_cast<wchar_t*>(out.data()), size);
  }
  return out;
}

std::string SystemEncode(const std::u16string& text) {
  const auto* units = reinterpret_cast<const wchar_t*>(text.data());
  const int length = static_cast<int>(text.size());
  const int size = WideCharToMultiByte(936, 0, units, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
  if (size > 0) WideCharToMultiByte(936, 0, units, length, out.data(), size, nullptr, nullptr);
  return out;
}

TEST(Cp936Table, DecodesEveryByteAndPairAsTheSystem) {
  int mismatches = 0;
  for (unsigned a = 1; a < 256; ++a) {
    const std::string one(1, static_cast<char>(a));
    if (os::detail::DecodeCp936(one) != SystemDecode(one) && ++mismatches < 10) {
      ADD_FAILURE() << "byte " << std::hex << a;
    }
    for (unsigned b = 0; b < 256; ++b) {
      const std::string pair{static_cast<char>(a), static_cast<char>(b)};
      if (os::detail::DecodeCp936(pair) != SystemDecode(pair) && ++mismatches < 10) {
        ADD_FAILURE() << "bytes " << std::hex << a << " " << b;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Cp936Table, DecodesRunsOfBytesAsTheSystem) {
  // Bytes where the reading of one pair decides where the next one starts.
  const unsigned char interesting[] = {0x00, 0x20, 0x3F, 0x40, 0x7F, 0x80, 0x81, 0xA1,
                                       0xA2, 0xB2, 0xE5, 0xFE, 0xFF};
  const std::size_t n = sizeof interesting;
  int mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = 0; l < n; ++l) {
          const std::string run{static_cast<char>(interesting[i]), static_cast<char>(interesting[j]),
                                static_cast<char>(interesting[k]), static_cast<char>(interesting[l])};
          for (std::size_t length = 3; length <= 4; ++length) {
            const std::string bytes = run.substr(0, length);
            if (os::detail::DecodeCp936(bytes) != SystemDecode(bytes) && ++mismatches < 10) {
              ADD_FAILURE() << "run " << testing::PrintToString(bytes);
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Cp936Table, EncodesEveryUnitAsTheSystem) {
  int mismatches = 0;
  std::u16string all;
  for (unsigned unit = 1; unit < 0x10000; ++unit) {
    const std::u16string one(1, static_cast<char16_t>(unit));
    all += one;
    if (os::detail::EncodeCp936(one) != SystemEncode(one) && ++mismatches < 10) {
      ADD_FAILURE() << "unit " << std::hex << unit;
    }
  }
  EXPECT_EQ(mismatches, 0);
  // All at once, surrogates next to each other included.
  EXPECT_EQ(os::detail::EncodeCp936(all), SystemEncode(all));
}

}  // namespace
