#pragma once
// Private keys for the daemon's TLS client identity: generation and PKCS#8 export.

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "common/result.hpp"

namespace pki {

struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;

// An RSA key with two primes and public exponent 65537.
common::Result<PrivateKey> GenerateRsaKey(int bits);

// One PEM block "PRIVATE KEY" holding the unencrypted PKCS#8 PrivateKeyInfo (RSA and
// ECDSA keys only).
common::Result<std::string> MarshalPKCS8PrivateKey(const EVP_PKEY& key);

// The OpenSSL error queue as one text (emptied on the way); `fallback` when it is empty.
std::string opensslError(std::string_view fallback);

}  // namespace pki
