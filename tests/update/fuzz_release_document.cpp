// libFuzzer target for the release document reader. Whatever it accepts must
// be in the one exact form: written back from what was read, the signed part
// is the same bytes, so no two texts read as one document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/trust/release_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const updater::ReleaseDocumentRead read = updater::ReadReleaseDocument(text);
  if (!read.document) {
    if (read.reason.empty()) std::abort();
    return 0;
  }
  const updater::ReleaseDocument& document = *read.document;
  if (updater::FormatSignedPart(document) != document.signedPart) std::abort();
  if (updater::FormatReleaseDocument(document.signedPart, document.signature) != text) std::abort();
  return 0;
}
