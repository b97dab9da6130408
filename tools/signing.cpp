/*
 * Wraps OpenSSL for the publisher's ECDSA P-256 key. CreateKeyPair generates a key, renders both
 * halves as PEM in memory, and only then writes two new files. SigningKey::Load reads a PEM
 * private key, refuses other curves, and keeps the key in a State held by a unique_ptr. Sign and
 * PublicKeyPem use that key. CreateKeyPair, Load and Sign clear the OpenSSL error queue first, so
 * OpenSslReason describes the failure of that call.
 */
#include "tools/signing.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/crypto/openssl_support.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

std::string Quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

using crypto::OpenSslReason;
using Key = crypto::OpenSslKey;
using Bio = crypto::OpenSslBio;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // The returned length bounds the buffer, which need not end in a zero byte; the std::string
  // copies it out of the BIO.
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string PublicPem(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_PUBKEY(out.get(), key) != 1) {
    throw std::runtime_error("cannot write the public key: " + OpenSslReason());
  }
  return BioText(out.get());
}

// Creates `path` with `mode`, failing if anything exists there already.
void WriteNewFile(const fs::path& path, const std::string& content, mode_t mode) {
  // O_EXCL with O_CREAT fails on any existing entry, a dangling link included; mode applies only
  // to the new file and is narrowed by the process umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    throw std::runtime_error(Quoted(path) + ": cannot create" +
                             (errno == EEXIST ? std::string(": it exists already (never overwritten)")
                                              : ": " + std::string(std::strerror(errno))));
  }
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    // An interrupted write is retried, and a short write loops on with the bytes still unwritten.
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      // errno is saved before close and unlink can change it; unlinking removes the partly written
      // file.
      const int error = errno;
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error(Quoted(path) + ": cannot write: " + std::strerror(error));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  // A key that did not reach the disk is worse than none.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(path.c_str());
    throw std::runtime_error(Quoted(path) + ": cannot write: " + std::strerror(error));
  }
}

bool IsP256(EVP_PKEY* key) {
  // A key of another type, or an EC key on another curve such as secp384r1, gives false.
  char group[64] = "";
  std::size_t length = 0;
  return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
         EVP_PKEY_get_group_name(key, group, sizeof group, &length) == 1 &&
         std::string_view(group, length) == "prime256v1";
}

}  // namespace

void CreateKeyPair(const fs::path& privateKeyFile, const fs::path& publicKeyFile) {
  for (const fs::path& path : {privateKeyFile, publicKeyFile}) {
    std::error_code ec;
    // Both paths are checked before a key is generated; anything but not_found, an examination
    // error included, is treated as existing.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) {
      throw std::runtime_error(Quoted(path) + ": exists already; a key file is never overwritten");
    }
  }
  ERR_clear_error();
  Key key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("cannot create a P-256 key: " + OpenSslReason());
  Bio privatePem(BIO_new(BIO_s_mem()));
  if (!privatePem ||
      PEM_write_bio_PrivateKey(privatePem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    throw std::runtime_error("cannot write the private key: " + OpenSslReason());
  }
  // Both PEM texts exist before either file is created, so an OpenSSL failure leaves nothing on
  // disk.
  const std::string publicPem = PublicPem(key.get());
  // The private half is written first with owner-only 0600, and the public half afterwards with
  // 0644.
  WriteNewFile(privateKeyFile, BioText(privatePem.get()), 0600);
  try {
    WriteNewFile(publicKeyFile, publicPem, 0644);
  } catch (const std::exception&) {
    // The private key was made by this run a moment ago; without its public
    // half it is of no use, and a half-made pair must not stay behind.
    ::unlink(privateKeyFile.c_str());
    throw;
  }
}

// The OpenSSL key type stays out of the header; the destructor and moves are defaulted here, where
// State is complete, so unique_ptr can destroy it.
struct SigningKey::State {
  Key key;
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
SigningKey::~SigningKey() = default;
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;

SigningKey SigningKey::Load(const fs::path& privateKeyFile) {
  ERR_clear_error();
  Bio file(BIO_new_file(privateKeyFile.c_str(), "r"));
  if (!file) throw std::runtime_error("private key " + Quoted(privateKeyFile) + ": cannot read: " + OpenSslReason());
  auto state = std::make_unique<State>();
  state->key.reset(PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!state->key) {
    throw std::runtime_error("private key " + Quoted(privateKeyFile) + ": not a PEM private key: " + OpenSslReason());
  }
  if (!IsP256(state->key.get())) {
    throw std::runtime_error("private key " + Quoted(privateKeyFile) + ": not an ECDSA P-256 key");
  }
  return SigningKey(std::move(state));
}

std::string SigningKey::Sign(std::string_view message) const {
  ERR_clear_error();
  crypto::OpenSslDigestContext context(EVP_MD_CTX_new());
  std::size_t size = 0;
  // The first EVP_DigestSign, with no output buffer, only reports the largest possible signature
  // size.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1) {
    throw std::runtime_error("cannot sign: " + OpenSslReason());
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("cannot sign: " + OpenSslReason());
  }
  // A DER ECDSA signature can be shorter than that maximum, so the string is cut to the size the
  // second call reports.
  signature.resize(size);
  return signature;
}

std::string SigningKey::PublicKeyPem() const { return PublicPem(state_->key.get()); }

}  // namespace tools
