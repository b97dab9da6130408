// The system cryptography behind the seam: SHA-256 fed in pieces, and ECDSA
// P-256 signatures made by OpenSSL's command line, checked by this build's
// back end (libcrypto on Linux, CNG under Windows and Wine).
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/crypto.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::FromHex;

TEST(Sha256Test, KnownDigestsFedWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.size());
    EXPECT_EQ(crypto::ToHex(crypto::Sha256Of(c.input)), c.digest);
    crypto::Sha256 pieces;
    for (std::size_t at = 0; at < c.input.size(); at += 37) pieces.Update(std::string_view(c.input).substr(at, 37));
    EXPECT_EQ(crypto::ToHex(pieces.Final()), c.digest);
    // Final starts afresh: the same object hashes the next body.
    pieces.Update(c.input);
    EXPECT_EQ(crypto::ToHex(pieces.Final()), c.digest);
  }
}

// Made with: openssl ecparam -name prime256v1 -genkey; openssl ec -pubout;
// openssl dgst -sha256 -sign (the private keys were thrown away).
constexpr const char* kKeyA =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEQymZfBbyWToQnTW8Ljob+VilB7Fp\n"
    "mrAm/7xFTbXgEr8zJLylny6c8uOfl6FhksbVfjJEwxn3nh3GxM9jQ/l8mA==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kKeyB =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEHDb7ZTkTGRbiAawonA4V2/xNKdT6\n"
    "oC8eXsFxl2knWOD8DPaav6c49T4RKMfbxLkB94Hfad4RcHAAFyJdWkm9aw==\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kKeyP384 =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEdNURAfcFX/6UEs2ctwxGJGGpfDlpf+r9\n"
    "BV4WQTqSlgnV0uRcx08j8qssc7oc3VFOPH9F8SHU6q59J9wOgGixWEBwco4pSEgr\n"
    "c36bLPWnswuuE1wlpqv3KRPaoalChnGf\n"
    "-----END PUBLIC KEY-----\n";
constexpr const char* kMessage = "rer-release 1\nsequence 7\n";
// r and s both have their top bit set, so both carry a leading zero byte in DER.
constexpr const char* kSignatureA =
    "3046022100bc1ffff25fdcf43d43db6fc423e5b3307035eb883100977b2dc935e46278810c022100dad23046a79025f7f0f5543d8c"
    "57bd4eb3652af574b9deab88c75ec2a06cfafb";

// r is only 31 bytes long here: CNG needs it widened to 32 with a zero in front.
constexpr const char* kShortMessage = "short 323\n";
constexpr const char* kShortSignatureA =
    "3044021f6d1d75e9b57c67ae32d7726f6c10f90dc6a361f88032a24b4a2f6d2d82c4e7022100ab60343c67f8db7b2afa9689e56f875e"
    "fefacbfc2670a889570081604983bdc3";

TEST(EcdsaP256Test, AcceptsOnlyTheSignedMessageUnderItsKey) {
  const std::string signature = FromHex(kSignatureA);
  std::string flipped = signature;
  flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
  std::string lengthened = signature;  // trailing data after the DER value
  lengthened[1] = static_cast<char>(lengthened[1] + 1);
  lengthened += '\0';
  std::string unpadded = signature;  // r without its sign byte reads as negative
  unpadded.erase(4, 1);
  unpadded[1] = static_cast<char>(unpadded[1] - 1);
  unpadded[3] = 0x20;
  struct Case {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
    bool valid;
    const char* reasonPart;
  };
  const Case cases[] = {
      {"signed message", kKeyA, kMessage, signature, true, ""},
      {"signed message, r shorter than 32 bytes", kKeyA, kShortMessage, FromHex(kShortSignatureA), true, ""},
      {"short r under another message", kKeyA, kMessage, FromHex(kShortSignatureA), false, "does not match"},
      {"one byte of the message changed", kKeyA, "rer-release 1\nsequence 8\n", signature, false, "does not match"},
      {"message cut short", kKeyA, "rer-release 1\n", signature, false, "does not match"},
      {"one bit of the signature flipped", kKeyA, kMessage, flipped, false, "signature"},
      {"another key", kKeyB, kMessage, signature, false, "does not match"},
      {"a P-384 key", kKeyP384, kMessage, signature, false, "P-256"},
      {"no PEM at all", "not a key", kMessage, signature, false, "public key"},
      {"empty signature", kKeyA, kMessage, "", false, "signature"},
      {"signature with trailing data", kKeyA, kMessage, lengthened, false, "signature"},
      {"negative r", kKeyA, kMessage, unpadded, false, "signature"},
      {"raw r||s instead of DER", kKeyA, kMessage, signature.substr(5, 32) + signature.substr(40, 32), false,
       "signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const crypto::Verification result = crypto::VerifyEcdsaP256Sha256(c.key, c.message, c.signature);
    EXPECT_EQ(result.valid, c.valid) << result.reason;
    EXPECT_NE(result.reason.find(c.reasonPart), std::string::npos) << result.reason;
  }
}

}  // namespace
