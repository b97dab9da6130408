/*
 * Checks what the server sent against a parsed release document. VerifyReleaseDocument reads the
 * text, then checks the signature, expiry and sequence in that order, and hands back the document
 * only when every check passes. VerifyCatalogueTransfer and SignedBodyCheck compare sizes and
 * SHA-256 with the signed values. SignedFileIndex keeps views and pointers into a document's
 * files, so that document must outlive the index unchanged.
 */
#include "update/trust/release_verification.h"

namespace updater {

VerifiedRelease VerifyReleaseDocument(std::string_view documentText, std::string_view publicKeyPem,
                                      std::int64_t nowUtc, std::optional<std::uint64_t> highestAccepted) {
  VerifiedRelease result;
  ReleaseDocumentRead read = ReadReleaseDocument(documentText);
  if (!read.document) {
    result.reason = read.reason;
    return result;
  }
  ReleaseDocument& document = *read.document;
  // The signature first: nothing else the document says counts before it.
  const crypto::Verification signature =
      crypto::VerifyEcdsaP256Sha256(publicKeyPem, document.signedPart, document.signature);
  if (!signature.valid) {
    result.reason = "release document: " + signature.reason;
    return result;
  }
  // Expired from the exact second named: expires 1000 with now 1000 is refused.
  if (document.expires && nowUtc >= *document.expires) {
    result.reason = "release document expired at " + FormatUtcTime(*document.expires) + " (now " +
                    FormatUtcTime(nowUtc) + ")";
    return result;
  }
  // Only a strictly lower sequence is refused, so the release accepted last passes again.
  if (highestAccepted && document.sequence < *highestAccepted) {
    result.reason = "release document sequence " + std::to_string(document.sequence) +
                    " is lower than " + std::to_string(*highestAccepted) +
                    ", the lowest this installation accepts: an older release replayed";
    return result;
  }
  result.document = std::move(document);
  return result;
}

ReleaseCheck VerifyCatalogueTransfer(const ReleaseDocument& document, std::string_view catalogueTransfer) {
  // The size is compared before hashing, so a body of the wrong length is never hashed.
  if (catalogueTransfer.size() != document.catalogueSize) {
    return {false, "catalogue is " + std::to_string(catalogueTransfer.size()) + " bytes, signed " +
                       std::to_string(document.catalogueSize)};
  }
  const std::string hash = crypto::ToHex(crypto::Sha256Of(catalogueTransfer));
  if (hash != document.catalogueSha256) {
    return {false, "catalogue SHA-256 " + hash + " differs from the signed " + document.catalogueSha256};
  }
  return {true, ""};
}

SignedFileIndex::SignedFileIndex(const ReleaseDocument& document) {
  byLine_.reserve(document.files.size());
  // The keys view each SignedFile's own string. The reader refuses duplicate lines, and emplace
  // would keep the first if one were present.
  for (const SignedFile& file : document.files) byLine_.emplace(file.catalogueLine, &file);
}

const SignedFile* SignedFileIndex::Find(std::string_view catalogueLine) const {
  const auto found = byLine_.find(catalogueLine);
  return found == byLine_.end() ? nullptr : found->second;
}

bool SignedBodyCheck::Take(std::string_view bytes) {
  // After a failure, further bytes are neither counted nor hashed.
  if (!reason_.empty()) return false;
  // Compared with what is left rather than the sum, which cannot wrap because received_ never
  // exceeds transferSize. For example, with a signed size of 10, 8 bytes received and 3 offered,
  // the chunk is refused.
  if (bytes.size() > file_.transferSize - received_) {
    reason_ = "body longer than the signed " + std::to_string(file_.transferSize) + " bytes";
    return false;
  }
  received_ += bytes.size();
  hash_.Update(bytes);
  return true;
}

ReleaseCheck SignedBodyCheck::Finish() {
  if (!reason_.empty()) return {false, reason_};
  // A body that stopped short of the signed size fails here, before the hash is finished.
  if (received_ != file_.transferSize) {
    reason_ = "body of " + std::to_string(received_) + " bytes, signed " + std::to_string(file_.transferSize);
    return {false, reason_};
  }
  const std::string hash = crypto::ToHex(hash_.Final());
  if (hash != file_.transferSha256) {
    reason_ = "SHA-256 " + hash + " differs from the signed " + file_.transferSha256;
    return {false, reason_};
  }
  return {true, ""};
}

}  // namespace updater
