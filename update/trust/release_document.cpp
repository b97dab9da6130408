/*
 * Formats and strictly parses the signed release document text. ReadReleaseDocument walks the text
 * through a LineReader: the format line first, then the header lines in a fixed order, then file
 * lines until the signature line, whose preceding bytes it keeps as signedPart. FormatSignedPart
 * writes the lines in the order the reader expects them. Times pass through FormatUtcTime and
 * ParseUtcTime using std::chrono calendar types, and the hex helpers turn the signature into text
 * and back.
 */
#include "update/trust/release_document.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "update/records/line_fields.h"

namespace updater {
namespace {

// The trailing blank belongs to the mark, so for "rer-release 3" the text after kMagic.size() is
// just "3".
constexpr std::string_view kMagic = "rer-release ";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Each byte becomes two lower-case digits, high nibble first: byte 0xA7 gives "a7".
std::string ToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out += kHexDigits[byte >> 4];
    out += kHexDigits[byte & 0x0F];
  }
  return out;
}

// Only a non-empty, even-length string of lower-case digits decodes; "0F" is refused because 'F'
// is not in kHexDigits. For "0f", high is 0 and low is 15, giving byte 0x0F.
std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const std::size_t high = kHexDigits.find(hex[i]);
    const std::size_t low = kHexDigits.find(hex[i + 1]);
    if (high == std::string_view::npos || low == std::string_view::npos) return std::nullopt;
    out += static_cast<char>(high << 4 | low);
  }
  return out;
}

// There is no length or sign check: callers pass fixed-width slices of an already length-checked
// string, so at most four digits (9999) are accumulated.
std::optional<int> FixedDigits(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Holds the unread rest as a view into the caller's text, so that text must outlive the reader.
// number_ counts calls to Next, so a refusal names the line that was just tried.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}
  // The next line without its LF; nullopt at the end or for a last line
  // without LF. Either way number() is then the line's number.
  std::optional<std::string_view> Next() {
    // Counted before the LF search, so a missing or unterminated line still gets a number for the
    // error message.
    ++number_;
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return line;
  }
  // True only when the text ended exactly after an LF. An unterminated last line leaves rest_
  // non-empty.
  bool AtEnd() const { return rest_.empty(); }
  // The byte offset of the next line. It only holds when `whole` is the text the reader was built
  // on.
  std::size_t consumed(std::string_view whole) const { return whole.size() - rest_.size(); }
  int number() const { return number_; }

 private:
  std::string_view rest_;
  int number_ = 0;
};

}  // namespace

// floor<days> rounds down for negative seconds too, so `time - day` always lies within one day.
// For example, 86399 gives "1970-01-01T23:59:59Z".
std::string FormatUtcTime(std::int64_t utcSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds{utcSeconds}};
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// Requires exactly 20 characters with the separators in place. Hours, minutes and seconds are
// range-checked here and the calendar date by ok(), so "2026-02-30" and a 60th second are both
// refused.
std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto y = FixedDigits(text.substr(0, 4)), mo = FixedDigits(text.substr(5, 2)),
             d = FixedDigits(text.substr(8, 2)), h = FixedDigits(text.substr(11, 2)),
             mi = FixedDigits(text.substr(14, 2)), s = FixedDigits(text.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!date.ok()) return std::nullopt;
  const sys_seconds time = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
  return time.time_since_epoch().count();
}

// The format number comes from installWhole, not from document.format. Only format 3 writes each
// file's unpacked hash and the "install whole" line.
std::string FormatSignedPart(const ReleaseDocument& document) {
  std::string out(kMagic);
  out += std::to_string(document.installWhole ? kWholeReleaseDocumentFormat : kReleaseDocumentFormat) + "\n";
  out += "sequence " + std::to_string(document.sequence) + "\n";
  out += "published " + FormatUtcTime(document.published) + "\n";
  out += "expires " + (document.expires ? FormatUtcTime(*document.expires) : std::string("never")) + "\n";
  if (document.installWhole) out += "install whole\n";
  out += "catalogue " + std::to_string(document.catalogueSize) + " " + document.catalogueSha256 + "\n";
  for (const SignedFile& file : document.files) {
    out += "file " + std::to_string(file.transferSize) + " " + file.transferSha256 + " " +
           std::to_string(file.unpackedSize) + " ";
    if (document.installWhole) out += file.unpackedSha256 + " ";
    out += file.catalogueLine + "\n";
  }
  return out;
}

std::string FormatReleaseDocument(std::string_view signedPart, std::string_view signatureDer) {
  return std::string(signedPart) + "signature " + ToHex(signatureDer) + "\n";
}

// The size is refused before any line is read, so an oversized answer is never split into lines.
ReleaseDocumentRead ReadReleaseDocument(std::string_view text) {
  ReleaseDocumentRead result;
  if (text.size() > kMaxReleaseDocumentBytes) {
    result.reason = "release document larger than " + std::to_string(kMaxReleaseDocumentBytes) + " bytes";
    return result;
  }
  LineReader lines(text);
  // Captures `lines` by reference, so the message carries the line number at the moment of
  // refusal. The returned result has no document.
  const auto refuse = [&](const std::string& why) {
    result.reason = "release document line " + std::to_string(lines.number()) + ": " + why;
    return result;
  };
  ReleaseDocument document;

  // The version comes first and alone decides how the rest reads.
  auto line = lines.Next();
  if (!line) return refuse("no line (cut off or empty)");
  if (!line->starts_with(kMagic)) return refuse("not a release document");
  const auto format = ParseDecimal(line->substr(kMagic.size()));
  // Format 2 is checked before the general version test so that it gets its own message telling
  // the publisher what to do.
  if (format == 2u) {
    return refuse("format 2 (a whole release without its files' unpacked hashes) is no longer accepted: "
                  "publish the release again");
  }
  if (!format || (*format != static_cast<std::uint64_t>(kReleaseDocumentFormat) &&
                  *format != static_cast<std::uint64_t>(kWholeReleaseDocumentFormat))) {
    return refuse("unknown format version \"" + std::string(line->substr(kMagic.size())) + "\"");
  }
  document.format = static_cast<int>(*format);
  document.installWhole = document.format == kWholeReleaseDocumentFormat;

  // Each header line: its keyword, then the value(s).
  const auto header = [&](std::string_view keyword) -> std::optional<std::string_view> {
    line = lines.Next();
    if (!line) return std::nullopt;
    std::string_view rest = *line;
    if (TakeField(rest) != keyword || rest.empty()) return std::nullopt;
    return rest;
  };
  auto value = header("sequence");
  const auto sequence = value ? ParseDecimal(*value) : std::nullopt;
  if (!sequence) return refuse("\"sequence N\" expected");
  document.sequence = *sequence;

  value = header("published");
  const auto published = value ? ParseUtcTime(*value) : std::nullopt;
  if (!published) return refuse("\"published YYYY-MM-DDThh:mm:ssZ\" expected");
  document.published = *published;

  value = header("expires");
  if (!value) return refuse("\"expires TIME\" or \"expires never\" expected");
  // "never" leaves expires empty, which the verifier treats as no expiry.
  if (*value != "never") {
    const auto expires = ParseUtcTime(*value);
    if (!expires) return refuse("\"expires TIME\" or \"expires never\" expected");
    document.expires = *expires;
  }

  if (document.installWhole) {
    line = lines.Next();
    // Compared as a whole line, since this line carries no value for the header lambda to return.
    if (!line || *line != "install whole") return refuse("\"install whole\" expected");
  }

  value = header("catalogue");
  {
    // value_or("") lets TakeField run even when the header is missing; !value is still tested in
    // the same condition. Whatever follows the size must be exactly one SHA-256.
    std::string_view rest = value.value_or("");
    const auto size = ParseDecimal(TakeField(rest));
    if (!value || !size || !IsSha256Hex(rest)) return refuse("\"catalogue SIZE SHA256\" expected");
    document.catalogueSize = *size;
    document.catalogueSha256 = std::string(rest);
  }

  // Views into `text`, which outlives the loop, so no line is copied just to detect duplicates.
  std::vector<std::string_view> seen;
  for (;;) {
    // Taken before Next, so when this turns out to be the signature line the signed part ends
    // right before it.
    const std::size_t lineStart = lines.consumed(text);
    line = lines.Next();
    if (!line) return refuse("cut off before the signature");
    std::string_view rest = *line;
    const std::string_view keyword = TakeField(rest);
    if (keyword == "signature") {
      const auto signature = FromHex(rest);
      // A DER ECDSA P-256 signature is 8 to 72 bytes.
      if (!signature || signature->size() < 8 || signature->size() > 72) {
        return refuse("\"signature HEX\" expected");
      }
      // Next is called only to advance number(), so the refusal names the extra line rather than
      // the signature.
      if (!lines.AtEnd()) {
        lines.Next();
        return refuse("text after the signature");
      }
      document.signedPart = std::string(text.substr(0, lineStart));
      document.signature = *signature;
      break;
    }
    if (keyword != "file") return refuse("\"file ...\" or \"signature ...\" expected");
    SignedFile file;
    const auto transferSize = ParseDecimal(TakeField(rest));
    const std::string_view sha256 = TakeField(rest);
    const auto unpackedSize = ParseDecimal(TakeField(rest));
    // A format 1 file line has no unpacked hash field, so the hash stays empty and the rest is the
    // catalogue line.
    const std::string_view unpackedSha256 = document.installWhole ? TakeField(rest) : std::string_view();
    // The catalogue line is whatever remains after the fixed fields, blanks included; it must not
    // be empty.
    if (!transferSize || !IsSha256Hex(sha256) || !unpackedSize || rest.empty() ||
        (document.installWhole && !IsSha256Hex(unpackedSha256))) {
      return refuse(document.installWhole ? "\"file SIZE SHA256 SIZE SHA256 LINE\" expected"
                                          : "\"file SIZE SHA256 SIZE LINE\" expected");
    }
    file.unpackedSha256 = std::string(unpackedSha256);
    if (rest.find('\r') != std::string_view::npos) return refuse("catalogue line with a CR");
    file.transferSize = *transferSize;
    file.transferSha256 = std::string(sha256);
    file.unpackedSize = *unpackedSize;
    file.catalogueLine = std::string(rest);
    seen.push_back(rest);
    document.files.push_back(std::move(file));
  }
  // Each line once: a document that listed one line twice would leave open
  // which of its sizes and hashes holds.
  std::sort(seen.begin(), seen.end());
  // After sorting, equal lines sit side by side. Comparison is byte for byte, so lines that differ
  // only in case both stay.
  if (std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
    result.reason = "release document: a catalogue line is listed twice";
    return result;
  }
  result.document = std::move(document);
  return result;
}

}  // namespace updater
