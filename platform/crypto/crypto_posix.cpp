// OpenSSL's libcrypto.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/crypto/openssl_support.h"

namespace crypto {

// Drains OpenSSL's whole error queue into one text joined by "; ", which also leaves the queue
// empty for the next call.
std::string OpenSslReason() {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    if (!reason.empty()) reason += "; ";
    reason += text;
  }
  return reason.empty() ? "no reason given" : reason;
}

namespace {

[[noreturn]] void ThrowOpenSsl(const std::string& context) {
  throw std::runtime_error(context + ": " + OpenSslReason());
}

}  // namespace

struct Sha256::State {
  OpenSslDigestContext context;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context.reset(EVP_MD_CTX_new());
  // Throws when the context cannot be allocated or set up for SHA-256.
  if (!state_->context || EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    ThrowOpenSsl("SHA-256: cannot start");
  }
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t size) {
  // An empty piece is skipped without calling into OpenSSL.
  if (size != 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1) ThrowOpenSsl("SHA-256");
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // The context is set up again after finishing, so the same object can hash the next message; a
  // length other than 32 bytes counts as failure.
  if (EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 || length != digest.size() ||
      EVP_DigestInit_ex(state_->context.get(), EVP_sha256(), nullptr) != 1) {
    ThrowOpenSsl("SHA-256");
  }
  return digest;
}

Verification VerifyEcdsaP256Sha256(std::string_view publicKeyPem, std::string_view message,
                                   std::string_view signatureDer) {
  // Empties the error queue so that the reasons reported come from this call only.
  ERR_clear_error();
  // A key file is a few hundred bytes; BIO sizes are ints.
  if (publicKeyPem.size() > 65536) return {false, "public key: not a PEM public key (too large)"};
  // A read-only memory BIO that reads the caller's text in place.
  OpenSslBio pem(BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())));
  if (!pem) return {false, "public key: " + OpenSslReason()};
  OpenSslKey key(PEM_read_bio_PUBKEY(pem.get(), nullptr, nullptr, nullptr));
  if (!key) return {false, "public key: not a PEM public key: " + OpenSslReason()};
  char group[64] = "";
  std::size_t groupLength = 0;
  // Only an EC key on the named curve prime256v1 passes; ERR_clear_error drops whatever the failed
  // queries queued, since the reason here is fixed.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength) != 1 ||
      std::string_view(group, groupLength) != "prime256v1") {
    ERR_clear_error();
    return {false, "public key: not an ECDSA P-256 key"};
  }
  OpenSslDigestContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    return {false, "signature check: cannot start: " + OpenSslReason()};
  }
  // Hashes the message with SHA-256 and checks the DER signature in one step, returning 1, 0 or a
  // value below 0.
  const int result = EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signatureDer.data()),
                                      signatureDer.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                      message.size());
  if (result == 1) return {true, ""};
  // 0 is a signature that does not match; below 0 one that cannot even be read.
  const std::string reason = OpenSslReason();
  // The queue is read in both cases, so it is left empty.
  return {false, result == 0 ? "signature does not match the key" : "signature cannot be read: " + reason};
}

}  // namespace crypto
