/*
 * Converts between UTF-16 and code page 936 with the included tables. Decoding reads kDoubleByte
 * for a lead byte and the byte after it and falls back to kSingleByte for a lone byte. Encoding
 * looks each unit up in an EncodeTable built once, on first use, by inverting those tables. The
 * table packs a unit's one or two bytes into 16 bits, low byte first, so the encoder writes a
 * second byte only when the high byte is nonzero.
 */
#include "platform/os/cp936/cp936_table.h"

#include <array>
#include <cstdint>

namespace os::detail {
namespace {

#include "platform/os/cp936/cp936_table.inc"

constexpr unsigned kFirstLead = 0x81;
constexpr unsigned kLastLead = 0xFE;

bool IsLead(unsigned byte) { return byte >= kFirstLead && byte <= kLastLead; }

// Bytes per UTF-16 unit: the low byte first, 0 in the high byte for one
// byte; built once by inverting the decoding tables in the generator's
// order (the first sequence that gives a unit is its encoding), then the
// listed exceptions.
class EncodeTable {
 public:
  EncodeTable() {
    constexpr std::uint16_t kUnset = 0xFFFF;
    bytes_.fill(kUnset);
    // Only the first sequence offered for a unit is kept, so the loop order sets precedence: ASCII
    // bytes first, then pairs by lead and trail, then non-lead high bytes. The exceptions
    // overwrite last.
    auto take = [&](char16_t unit, std::uint16_t value) {
      if (bytes_[unit] == kUnset) bytes_[unit] = value;
    };
    for (unsigned b = 0; b < 0x80; ++b) take(kSingleByte[b], static_cast<std::uint16_t>(b));
    for (unsigned lead = kFirstLead; lead <= kLastLead; ++lead) {
      for (unsigned trail = 0; trail < 256; ++trail) {
        const char16_t unit = kDoubleByte[lead - kFirstLead][trail];
        // A zero entry marks a pair that is no character. Example: lead 0x81 with trail 0x40 is
        // stored as 0x4081.
        if (unit != 0) take(unit, static_cast<std::uint16_t>(lead | (trail << 8)));
      }
    }
    for (unsigned b = 0x80; b < 256; ++b) {
      if (!IsLead(b)) take(kSingleByte[b], static_cast<std::uint16_t>(b));
    }
    for (std::uint16_t& value : bytes_) {
      // A unit no sequence produces encodes as the single byte '?' (0x3F), since its high byte is
      // 0.
      if (value == kUnset) value = '?';
    }
    for (const EncodeException& e : kEncode) {
      bytes_[e.unit] = static_cast<std::uint16_t>(e.bytes[0] | (e.bytes[1] << 8));
    }
  }
  std::uint16_t operator[](char16_t unit) const { return bytes_[unit]; }

 private:
  std::array<std::uint16_t, 0x10000> bytes_;
};

}  // namespace

std::string EncodeCp936(std::u16string_view text) {
  static const EncodeTable table;
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t unit : text) {
    const std::uint16_t value = table[unit];
    out.push_back(static_cast<char>(value & 0xFF));
    if ((value >> 8) != 0) out.push_back(static_cast<char>(value >> 8));
  }
  return out;
}

std::u16string DecodeCp936(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    // A lead byte at the very end, or one whose pair gives 0, is decoded alone through
    // kSingleByte. The byte after it is then read on its own in the next step.
    if (IsLead(byte) && i + 1 < bytes.size()) {
      const char16_t unit = kDoubleByte[byte - kFirstLead][static_cast<unsigned char>(bytes[i + 1])];
      if (unit != 0) {
        out.push_back(unit);
        ++i;
        continue;
      }
    }
    out.push_back(kSingleByte[byte]);
  }
  return out;
}

}  // namespace os::detail
