#pragma once
// OpenSSL's libcrypto as the Linux back end (crypto_posix.cpp) and the
// Linux-only tools use it: the text of its queued errors, and owners for its
// objects. Not for Windows builds, whose back end is CNG.
#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

namespace crypto {

// The reasons OpenSSL queued on this thread since the queue was last
// emptied, "; " between them ("no reason given" when there are none); the
// queue is emptied.
std::string OpenSslReason();

// Frees whichever of OpenSSL's objects it owns.
struct OpenSslFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using OpenSslBio = std::unique_ptr<BIO, OpenSslFree>;
using OpenSslKey = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using OpenSslDigestContext = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;

}  // namespace crypto
