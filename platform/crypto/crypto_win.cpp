// CNG (bcrypt.dll) for hashing and verifying; crypt32 only reads the PEM key.
#include <windows.h>
// windows.h first: the two below need its types.
#include <bcrypt.h>
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/crypto/crypto.h"

namespace crypto {
namespace {

// Eight upper-case hex digits with a 0x prefix; 255 gives 0x000000FF.
std::string Hex32(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

std::string StatusText(NTSTATUS status) { return "NTSTATUS " + Hex32(static_cast<unsigned long>(status)); }

// Reads the error code first, then the system's message for it with line breaks dropped; the
// buffer the system allocates is freed with LocalFree.
std::string LastErrorText() {
  const DWORD code = ::GetLastError();
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  for (DWORD i = 0; i < length; ++i) {
    // The system's messages are ASCII for the codes met here; others become '?'.
    const wchar_t c = buffer[i];
    if (c == L'\r' || c == L'\n') continue;
    text += c < 0x80 ? static_cast<char>(c) : '?';
  }
  if (buffer) ::LocalFree(buffer);
  return "error " + std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

[[noreturn]] void ThrowStatus(const std::string& context, NTSTATUS status) {
  throw std::runtime_error(context + ": " + StatusText(status));
}

// Owns one CNG algorithm handle and closes it on destruction; when opening fails the handle stays
// null and status() keeps the reason.
class Provider {
 public:
  explicit Provider(const wchar_t* algorithm) {
    const NTSTATUS status = ::BCryptOpenAlgorithmProvider(&handle_, algorithm, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) status_ = status, handle_ = nullptr;
  }
  ~Provider() {
    if (handle_) ::BCryptCloseAlgorithmProvider(handle_, 0);
  }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE get() const { return handle_; }
  NTSTATUS status() const { return status_; }

 private:
  BCRYPT_ALG_HANDLE handle_ = nullptr;
  NTSTATUS status_ = 0;
};

// The DER ECDSA-Sig-Value (SEQUENCE of INTEGER r, INTEGER s) as CNG's raw
// r || s, 32 bytes each. Only the one strict encoding is taken, as OpenSSL
// does, so no two signature texts pass for one signature.
bool DerSignatureToRaw(std::string_view der, std::uint8_t (&raw)[64]) {
  // Worked example: a 71-byte signature 30 45, then 02 20 and 32 bytes of r, then 02 21 00 and 32
  // bytes of s, gives r as it is and s with its leading zero dropped. An r of 31 bytes is padded
  // with one zero byte on the left.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(der.data());
  const std::size_t size = der.size();
  // The whole signature is at most 72 bytes: every length is a short form.
  if (size < 8 || bytes[0] != 0x30 || bytes[1] >= 0x80 || bytes[1] + 2u != size) return false;
  std::size_t at = 2;
  for (int part = 0; part < 2; ++part) {
    if (at + 2 > size || bytes[at] != 0x02) return false;
    std::size_t length = bytes[at + 1];
    at += 2;
    if (length == 0 || length > 33 || at + length > size) return false;
    const std::uint8_t* value = bytes + at;
    at += length;
    if (value[0] & 0x80) return false;                          // negative
    // A leading zero is allowed only when the next byte has its top bit set, and it is then
    // dropped below.
    if (length > 1 && value[0] == 0 && !(value[1] & 0x80)) return false;  // not minimal
    if (value[0] == 0 && length > 1) ++value, --length;
    // More than 32 bytes left after the zero is dropped cannot fit the fixed width.
    if (length > 32) return false;
    std::uint8_t* target = raw + part * 32;
    std::memset(target, 0, 32);
    std::memcpy(target + (32 - length), value, length);
  }
  // Bytes after the second integer make the signature unreadable.
  return at == size;
}

// The public point of a PEM SubjectPublicKeyInfo holding a P-256 key, as
// CNG's BCRYPT_ECCPUBLIC_BLOB; empty with `reason` set otherwise.
std::vector<std::uint8_t> PublicKeyBlob(std::string_view pem, std::string& reason) {
  if (pem.size() > 65536) {
    reason = "public key: not PEM (too large)";
    return {};
  }
  DWORD derSize = 0;
  // The first call only reports the decoded size; the second fills the buffer.
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                              &derSize, nullptr, nullptr)) {
    reason = "public key: not PEM: " + LastErrorText();
    return {};
  }
  std::vector<BYTE> der(derSize);
  if (!::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                              &derSize, nullptr, nullptr)) {
    reason = "public key: not PEM: " + LastErrorText();
    return {};
  }
  CERT_PUBLIC_KEY_INFO* info = nullptr;
  DWORD infoSize = 0;
  // CRYPT_DECODE_ALLOC_FLAG makes the system allocate info, which is freed with LocalFree once the
  // checks are done.
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), derSize, CRYPT_DECODE_ALLOC_FLAG,
                             nullptr, &info, &infoSize)) {
    reason = "public key: not a SubjectPublicKeyInfo: " + LastErrorText();
    return {};
  }
  // The named curve prime256v1 (1.2.840.10045.3.1.7) as its DER object identifier.
  static constexpr std::uint8_t kP256[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
  std::vector<std::uint8_t> blob;
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = info->Algorithm;
  const CRYPT_BIT_BLOB& point = info->PublicKey;
  // The algorithm must be an EC public key whose parameters are exactly the curve identifier
  // above.
  if (!algorithm.pszObjId || std::strcmp(algorithm.pszObjId, szOID_ECC_PUBLIC_KEY) != 0 ||
      algorithm.Parameters.cbData != sizeof kP256 ||
      std::memcmp(algorithm.Parameters.pbData, kP256, sizeof kP256) != 0) {
    reason = "public key: not an ECDSA P-256 key";
  } else if (point.cbData != 65 || point.cUnusedBits != 0 || point.pbData[0] != 0x04) {
    reason = "public key: not an uncompressed P-256 point";
  } else {
    // The blob is a header with the P-256 public magic and a 32-byte key length, followed by X and
    // Y copied without the first byte.
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
    blob.resize(sizeof header + 64);
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, point.pbData + 1, 64);
  }
  ::LocalFree(info);
  return blob;
}

}  // namespace

struct Sha256::State {
  // Opens the SHA-256 provider when the state is made; Start reports any failure to open it.
  Provider provider{BCRYPT_SHA256_ALGORITHM};
  BCRYPT_HASH_HANDLE hash = nullptr;

  void Start() {
    if (!provider.get()) ThrowStatus("SHA-256: cannot start", provider.status());
    const NTSTATUS status = ::BCryptCreateHash(provider.get(), &hash, nullptr, 0, nullptr, 0, 0);
    // The handle is cleared before throwing so the destructor does not destroy it.
    if (!BCRYPT_SUCCESS(status)) hash = nullptr, ThrowStatus("SHA-256: cannot start", status);
  }
  ~State() {
    if (hash) ::BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->Start(); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, std::size_t size) {
  // BCryptHashData takes at most 4 GiB - 1 at once.
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  while (size != 0) {
    // Feeds at most 1 GiB per call, so 3 GiB takes three calls.
    const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    const NTSTATUS status = ::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0);
    if (!BCRYPT_SUCCESS(status)) ThrowStatus("SHA-256", status);
    bytes += piece;
    size -= piece;
  }
}

Sha256Digest Sha256::Final() {
  Sha256Digest digest{};
  // The finished hash is destroyed whatever the status, and after success a fresh one is started
  // so the object can hash the next message.
  const NTSTATUS status = ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  ::BCryptDestroyHash(state_->hash);
  state_->hash = nullptr;
  if (!BCRYPT_SUCCESS(status)) ThrowStatus("SHA-256", status);
  state_->Start();
  return digest;
}

Verification VerifyEcdsaP256Sha256(std::string_view publicKeyPem, std::string_view message,
                                   std::string_view signatureDer) {
  std::string reason;
  std::vector<std::uint8_t> blob = PublicKeyBlob(publicKeyPem, reason);
  if (blob.empty()) return {false, reason};
  std::uint8_t raw[64];
  // CNG wants the raw 64-byte r and s and verifies a digest, so the message is hashed here first.
  if (!DerSignatureToRaw(signatureDer, raw)) return {false, "signature cannot be read: not a DER ECDSA signature"};
  Sha256Digest digest;
  try {
    digest = Sha256Of(message);
  } catch (const std::exception& error) {
    return {false, std::string("signature check: ") + error.what()};
  }
  Provider ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
  if (!ecdsa.get()) return {false, "signature check: cannot start: " + StatusText(ecdsa.status())};
  BCRYPT_KEY_HANDLE key = nullptr;
  NTSTATUS status = ::BCryptImportKeyPair(ecdsa.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                          static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return {false, "public key: cannot import: " + StatusText(status)};
  // The key is destroyed right after the check, before the status is examined.
  status = ::BCryptVerifySignature(key, nullptr, digest.data(), static_cast<ULONG>(digest.size()), raw, sizeof raw, 0);
  ::BCryptDestroyKey(key);
  if (BCRYPT_SUCCESS(status)) return {true, ""};
  if (status == static_cast<NTSTATUS>(0xC000A000L)) return {false, "signature does not match the key"};
  // Other failures are reported with their status in hex.
  return {false, "signature check: " + StatusText(status)};
}

}  // namespace crypto
