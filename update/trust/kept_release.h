#pragma once
// What a signed run keeps of the last release that verified, so that a run
// with nothing new neither downloads the release document again nor asks
// for the catalogue:
//   - the catalogue transfer file exactly as received ("FilesDB.cat"): used
//     instead of the catalogue request only while the verified document
//     names its exact size and SHA-256;
//   - the release document ("FilesDB.doc"), after a line naming the URL it
//     came from (its SHA-256, so that no credential in it is written down)
//     and one naming the conditional header that asks that URL for it only
//     if it changed:
//
//       for <SHA-256 of the URL, lower-case hex>
//       If-None-Match: "5f1a-bd63f"        (from the answer's ETag)
//       If-Modified-Since: <HTTP date>     (from Last-Modified, without ETag)
//       <the document, byte for byte>
//
//     A server's 304 to that request means the kept document is the one the
//     server holds; it is verified again as if it had just arrived, so the
//     file on disk is trusted for nothing its signature does not cover.
// Both are written atomically. Anything unexpected about them (missing,
// damaged, another size or hash) only means the requests go out as without
// them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http_client.h"
#include "update/trust/release_document.h"

namespace updater {

using HeaderLine = std::pair<std::string, std::string>;

// The conditional header that asks again for the body of this response,
// from its ETag, else its Last-Modified; nullopt when it has neither or when
// the value could not be sent back as it is (control characters, too long,
// not of its header's form): a server's text never shapes a request beyond
// one well-formed header value.
std::optional<HeaderLine> ConditionFor(const http::ResponseHead& head);

struct KeptDocument {
  HeaderLine condition;
  std::string document;
};

// The document kept from `url` and its condition; nullopt when there is
// none (the file does not exist) or, with `whyNot` set, when it cannot be
// used (damaged, or from another URL).
std::optional<KeptDocument> ReadKeptDocument(std::u16string_view path, std::u16string_view url,
                                             std::string& whyNot);
// Throws os::Error with the system's reason.
void StoreKeptDocument(std::u16string_view path, std::u16string_view url, const HeaderLine& condition,
                       std::string_view document);

// The kept catalogue transfer file when it is exactly the one `document`
// signed; nullopt otherwise, with `whyNot` set unless there is no kept copy.
std::optional<std::string> ReadKeptCatalogue(std::u16string_view path, const ReleaseDocument& document,
                                             std::string& whyNot);
// Throws os::Error with the system's reason.
void StoreKeptCatalogue(std::u16string_view path, std::string_view catalogueTransfer);

}  // namespace updater
