#pragma once
// What a signed run keeps of the last release that verified, so that a run
// with nothing new neither downloads the release document again nor asks
// for the catalogue:
//   - the catalogue transfer file exactly as received ("FilesDB.cat"): used
//     instead of the catalogue request only while the verified document
//     names its exact size and SHA-256;
//   - the release document ("FilesDB.doc"), after a line naming the URL it
//     came from (the SHA-256 of its form without credentials) and one with
//     the server's validator of it, its strong ETag or else its
//     Last-Modified:
//
//       for <SHA-256 of the URL, lower-case hex>
//       If-Range: "5f1a-bd63f"
//       <the document, byte for byte>
//
//     The next run asks for the document's first bytes only, if it is still
//     the one that validator names (Range and If-Range): a server that
//     still has it sends those bytes (206), one that has another sends the
//     whole new document (200). The first bytes hold the format, the
//     sequence, the dates and the catalogue's size and SHA-256, and the kept
//     document stands only if the server's begins with exactly its own and
//     is as long: a validator that did not change with the document (file
//     dates fixed by a build, copied coarsely) cannot hide a new release.
//     The kept document is then verified again as if it had just arrived,
//     so the file on disk is trusted for nothing its signature does not
//     cover.
// Both are written atomically. Anything unexpected about them (missing,
// damaged, another size or hash) only means the requests go out as without
// them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <vector>

#include "platform/http/http_client.h"
#include "update/trust/release_document.h"

namespace updater {

using HeaderLine = std::pair<std::string, std::string>;

// The document's first bytes that a run with a kept document asks for.
inline constexpr std::uint64_t kKeptDocumentHeadBytes = 256;

// The If-Range header for this response's body: its strong ETag, else its
// Last-Modified; nullopt when it has neither or when the value could not be
// sent back as it is (control characters, too long, not of its header's
// form): a server's text never shapes a request beyond one well-formed
// header value.
std::optional<HeaderLine> ConditionFor(const http::ResponseHead& head);

struct KeptDocument {
  HeaderLine condition;
  std::string document;
};

// The document kept from `url` (as the run log writes it: no credentials)
// and its condition; nullopt when there is
// none (the file does not exist) or, with `whyNot` set, when it cannot be
// used (damaged, or from another URL).
std::optional<KeptDocument> ReadKeptDocument(std::u16string_view path, std::string_view url,
                                             std::string& whyNot);
// The headers that ask the server for the kept document's first bytes if it
// is still the one the kept validator names.
std::vector<HeaderLine> KeptDocumentCheck(const KeptDocument& kept);

// Whether a 206 answer to that request (its Content-Range and body) shows
// the server's document to be the kept one; else `whyNot` says how it
// differs.
bool ShowsKeptDocument(const KeptDocument& kept, std::string_view contentRange, std::string_view body,
                       std::string& whyNot);

// Throws os::Error with the system's reason.
void StoreKeptDocument(std::u16string_view path, std::string_view url, const HeaderLine& condition,
                       std::string_view document);

// The kept catalogue transfer file when it is exactly the one `document`
// signed; nullopt otherwise, with `whyNot` set unless there is no kept copy.
std::optional<std::string> ReadKeptCatalogue(std::u16string_view path, const ReleaseDocument& document,
                                             std::string& whyNot);
// Throws os::Error with the system's reason.
void StoreKeptCatalogue(std::u16string_view path, std::string_view catalogueTransfer);

}  // namespace updater
