#pragma once
// What the updater checks against a signed release document before it uses
// anything the server sent: the document itself (signature, version, expiry,
// replay), the catalogue transfer file, and each file's line, sizes and hash.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/crypto/crypto.h"
#include "update/trust/release_document.h"

namespace updater {

struct ReleaseCheck {
  bool ok = false;
  std::string reason;  // why not
};

// Reads and checks the document as received: strictly of the known format,
// signed by `publicKeyPem`, not expired at `nowUtc`, and with a sequence not
// lower than `highestAccepted` (the highest this installation accepted
// before, or the floor it was shipped with; nullopt when neither). A replay of the release
// accepted last passes: it is the same release.
struct VerifiedRelease {
  std::optional<ReleaseDocument> document;
  std::string reason;
};
VerifiedRelease VerifyReleaseDocument(std::string_view documentText, std::string_view publicKeyPem,
                                      std::int64_t nowUtc, std::optional<std::uint64_t> highestAccepted);

// The catalogue transfer file exactly as received.
ReleaseCheck VerifyCatalogueTransfer(const ReleaseDocument& document, std::string_view catalogueTransfer);

// Catalogue line -> what the publisher signed for its file.
class SignedFileIndex {
 public:
  explicit SignedFileIndex(const ReleaseDocument& document);
  // nullptr when the line is not in the document, byte for byte.
  const SignedFile* Find(std::string_view catalogueLine) const;

 private:
  std::unordered_map<std::string_view, const SignedFile*> byLine_;
};

// A transfer file's body checked while it arrives: no byte beyond the signed
// size is taken, and the hash is ready when the last byte came, so the file
// is never read a second time.
class SignedBodyCheck {
 public:
  explicit SignedBodyCheck(const SignedFile& file) : file_(file) {}
  // False (and the reason set) as soon as the body passes the signed size:
  // the caller stops reading there.
  bool Take(std::string_view bytes);
  // After the last byte: exactly the signed size and SHA-256.
  ReleaseCheck Finish();
  const std::string& reason() const { return reason_; }

 private:
  const SignedFile& file_;
  crypto::Sha256 hash_;
  std::uint64_t received_ = 0;
  std::string reason_;
};

}  // namespace updater
