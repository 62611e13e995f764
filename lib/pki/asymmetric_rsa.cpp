/*
 * Generates RSA keys and writes private keys as PEM text through OpenSSL. Failures come back as
 * results; for key generation their text is drawn from OpenSSL's error queue of the calling
 * thread. That queue outlives a call, so a failed OpenSSL step here is followed by reading it out
 * or clearing it.
 */
#include "pki/asymmetric_rsa.hpp"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace pki {
namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

}  // namespace

std::string opensslError(std::string_view fallback) {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 when none is left, so two queued errors
  // come out as "first; second".
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? std::string(fallback) : text;
}

common::Result<PrivateKey> GenerateRsaKey(int bits) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0)
    return common::fail("Failed to generate RSA key: {}", opensslError("no RSA support"));

  // A negative count becomes 0 here instead of wrapping to a huge unsigned size.
  unsigned int size = bits > 0 ? static_cast<unsigned int>(bits) : 0;
  size_t primes = 2;
  unsigned int exponent = 65537;
  // The array holds pointers to the locals above, not their values, so they must stay alive until
  // the parameters are set.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_BITS, &size),
      OSSL_PARAM_construct_size_t(OSSL_PKEY_PARAM_RSA_PRIMES, &primes),
      OSSL_PARAM_construct_uint(OSSL_PKEY_PARAM_RSA_E, &exponent),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_CTX_set_params(ctx.get(), params) <= 0 || EVP_PKEY_generate(ctx.get(), &raw) <= 0)
    return common::fail("Failed to generate RSA key: {}", opensslError("key generation failed"));
  return PrivateKey(raw);
}

common::Result<std::string> MarshalPKCS8PrivateKey(const EVP_PKEY& key) {
  const bool exportable = EVP_PKEY_is_a(&key, "RSA") || EVP_PKEY_is_a(&key, "EC");
  if (!exportable) {
    const char* type = EVP_PKEY_get0_type_name(&key);
    return common::fail("asymmetric key export is not supported for key type {}", type ? type : "unknown");
  }
  std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes PKCS#8 ("PRIVATE KEY"), never the traditional form.
  if (!out || PEM_write_bio_PrivateKey(out.get(), &key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return common::fail("Failed to pem encode asymmetric key");
  }
  char* data = nullptr;
  // The bytes belong to the BIO, so they are copied out before it is freed.
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace pki
