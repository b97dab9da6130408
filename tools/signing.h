#pragma once
// The publisher's signing key: ECDSA over P-256 with SHA-256, from OpenSSL.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tools {

// Creates a new key pair: the private key (PEM PKCS#8) readable by its owner
// only, and the public key (PEM SubjectPublicKeyInfo) that ships beside the
// updater as AutoUpdate.key. Neither file is ever overwritten: an existing
// one is refused before anything is written. Throws std::runtime_error
// naming the file and the reason.
void CreateKeyPair(const std::filesystem::path& privateKeyFile, const std::filesystem::path& publicKeyFile);

class SigningKey {
 public:
  // Reads a PEM private key and refuses anything but a P-256 key.
  static SigningKey Load(const std::filesystem::path& privateKeyFile);
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  // The DER ECDSA signature over SHA-256 of `message`.
  std::string Sign(std::string_view message) const;
  std::string PublicKeyPem() const;

 private:
  struct State;
  explicit SigningKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tools
