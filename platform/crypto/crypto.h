#pragma once
// Hashes and signature checks from the system's own cryptography: OpenSSL's
// libcrypto on Linux, CNG (bcrypt.dll) on Windows. Nothing here is written
// by hand; this is only the seam the rest of the program sees.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 fed piece by piece, so a body can be hashed while it arrives.
// One thread at a time. Throws std::runtime_error with the system's reason
// when the hash cannot be set up (never for the data).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, std::size_t size);
  void Update(std::string_view bytes) { Update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the object starts afresh afterwards.
  Sha256Digest Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest Sha256Of(std::string_view bytes);
// Lower-case hex, the form the release document and the tools write.
std::string ToHex(const Sha256Digest& digest);

struct Verification {
  bool valid = false;
  // Why not, when not valid: a signature that does not match, or a key or
  // signature that cannot be read (with the system's reason).
  std::string reason;
};

// Checks an ECDSA signature over P-256 with SHA-256. `publicKeyPem` is a PEM
// "PUBLIC KEY" (SubjectPublicKeyInfo) of a P-256 key; `signatureDer` the DER
// ECDSA-Sig-Value that OpenSSL writes. Anything else is refused with a reason.
Verification VerifyEcdsaP256Sha256(std::string_view publicKeyPem, std::string_view message,
                                   std::string_view signatureDer);

}  // namespace crypto
