#include "update/trust/kept_release.h"

#include <algorithm>
#include <cstdint>

#include "platform/crypto/crypto.h"
#include "platform/os/files.h"
#include "update/download/content_range.h"
#include "update/run/installation.h"
#include "update/trust/release_verification.h"

namespace updater {
namespace {

constexpr std::string_view kIfRange = "If-Range";
// Far longer than any server's validator; a longer one is not kept.
constexpr std::size_t kMaxConditionValue = 200;
// A kept document read back may be as long as its URL line ("for " and 64
// hex digits), its condition line and the longest document.
static_assert(kMaxKeptDocumentBytes >=
              4 + 64 + 1 + kIfRange.size() + 2 + kMaxConditionValue + 1 + kMaxReleaseDocumentBytes);

bool Visible(char c) { return c > 0x20 && c < 0x7f; }

// A strong entity tag as RFC 9110 writes it (If-Range takes no weak one): a
// quoted string of visible characters other than the quote.
bool IsStrongEntityTag(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
  for (const char c : value.substr(1, value.size() - 2)) {
    if (!Visible(c) || c == '"') return false;
  }
  return true;
}

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT" and the older forms):
// letters, digits, commas, colons and dashes separated by single blanks;
// nothing that could be read as an entity tag.
bool IsDateText(std::string_view value) {
  if (value.empty() || value.front() == ' ' || value.back() == ' ') return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool dateCharacter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                               c == ',' || c == ':' || c == '-';
    if (c == ' ' ? value[i + 1] == ' ' : !dateCharacter) return false;
  }
  return true;
}

bool IsCondition(const HeaderLine& line) {
  if (line.first != kIfRange || line.second.empty() || line.second.size() > kMaxConditionValue) return false;
  return line.second.front() == '"' ? IsStrongEntityTag(line.second) : IsDateText(line.second);
}

// A kept file's content when it exists, is a regular file (no link
// followed) and holds at most `maxBytes` (refused before it is read, so a
// file of another release or a huge one is not); nullopt otherwise, with
// `whyNot` set unless there is no such file.
std::optional<std::string> ReadKeptFile(std::u16string_view path, std::uint64_t maxBytes, std::string& whyNot) {
  whyNot.clear();
  if (!os::FileExists(path)) return std::nullopt;
  try {
    return os::ReadRegularFile(path, static_cast<std::size_t>(std::min<std::uint64_t>(maxBytes, SIZE_MAX)));
  } catch (const std::exception& e) {
    whyNot = e.what();
  }
  return std::nullopt;
}

std::string UrlLine(std::string_view url) {
  return "for " + crypto::ToHex(crypto::Sha256Of(url)) + "\n";
}

}  // namespace

std::optional<HeaderLine> ConditionFor(const http::ResponseHead& head) {
  const HeaderLine byTag{std::string(kIfRange), std::string(head.Header("ETag"))};
  if (byTag.second.starts_with('"') && IsCondition(byTag)) return byTag;
  const HeaderLine byDate{std::string(kIfRange), std::string(head.Header("Last-Modified"))};
  if (!byDate.second.starts_with('"') && IsCondition(byDate)) return byDate;
  return std::nullopt;
}

std::vector<HeaderLine> KeptDocumentCheck(const KeptDocument& kept) {
  return {{"Range", "bytes=0-" + std::to_string(kKeptDocumentHeadBytes - 1)}, kept.condition};
}

bool ShowsKeptDocument(const KeptDocument& kept, std::string_view contentRange, std::string_view body,
                       std::string& whyNot) {
  const std::uint64_t size = kept.document.size();
  const std::optional<ContentRange> range = ParseContentRange(contentRange);
  if (!range || !range->complete) {
    whyNot = "the server's partial answer has no usable Content-Range";
    return false;
  }
  if (*range->complete != size) {
    whyNot = "the server's document is " + std::to_string(*range->complete) + " bytes, the kept one " +
             std::to_string(size);
    return false;
  }
  const std::uint64_t head = std::min(size, kKeptDocumentHeadBytes);
  if (range->first != 0 || range->last + 1 != head || body.size() != head) {
    whyNot = "the server sent bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
             ", not the first " + std::to_string(head);
    return false;
  }
  if (body != std::string_view(kept.document).substr(0, head)) {
    whyNot = "the server's document begins otherwise (another release)";
    return false;
  }
  return true;
}

std::optional<KeptDocument> ReadKeptDocument(std::u16string_view path, std::string_view url,
                                             std::string& whyNot) {
  std::optional<std::string> read = ReadKeptFile(path, kMaxKeptDocumentBytes, whyNot);
  if (!read) return std::nullopt;
  std::string& text = *read;
  const std::string urlLine = UrlLine(url);
  if (text.compare(0, 4, "for ") != 0 || text.find('\n') != urlLine.size() - 1) {
    whyNot = "no URL line";
    return std::nullopt;
  }
  if (text.compare(0, urlLine.size(), urlLine) != 0) {
    whyNot = "kept from another URL";
    return std::nullopt;
  }
  const std::size_t start = urlLine.size();
  const std::size_t end = text.find('\n', start);
  const std::size_t colon = text.find(": ", start);
  if (end == std::string::npos || colon == std::string::npos || colon > end) {
    whyNot = "no condition line";
    return std::nullopt;
  }
  KeptDocument kept;
  kept.condition = {text.substr(start, colon - start), text.substr(colon + 2, end - colon - 2)};
  if (!IsCondition(kept.condition)) {
    whyNot = "its condition line is not one this updater writes";
    return std::nullopt;
  }
  text.erase(0, end + 1);
  kept.document = std::move(text);
  return kept;
}

void StoreKeptDocument(std::u16string_view path, std::string_view url, const HeaderLine& condition,
                       std::string_view document) {
  const std::string head = UrlLine(url) + condition.first + ": " + condition.second + "\n";
  os::WriteFileAtomically(path, {head, document});
}

std::optional<std::string> ReadKeptCatalogue(std::u16string_view path, const ReleaseDocument& document,
                                             std::string& whyNot) {
  std::optional<std::string> bytes = ReadKeptFile(path, document.catalogueSize, whyNot);
  if (!bytes) return std::nullopt;
  if (bytes->size() != document.catalogueSize) {
    whyNot = std::to_string(bytes->size()) + " bytes, signed " + std::to_string(document.catalogueSize);
    return std::nullopt;
  }
  const ReleaseCheck check = VerifyCatalogueTransfer(document, *bytes);
  if (!check.ok) {
    whyNot = check.reason;
    return std::nullopt;
  }
  return bytes;
}

void StoreKeptCatalogue(std::u16string_view path, std::string_view catalogueTransfer) {
  os::WriteFileAtomically(path, catalogueTransfer);
}

}  // namespace updater
