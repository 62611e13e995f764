#include "pki/asymmetric_rsa.hpp"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/bn.h>

namespace pki {
namespace {

TEST(GenerateRsaKey, TwoThousandFortyEightBitsExponent65537) {
  auto key = GenerateRsaKey(2048);
  ASSERT_TRUE(key.ok()) << key.error().message;
  EXPECT_TRUE(EVP_PKEY_is_a(key->get(), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(key->get()), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);

  EXPECT_FALSE(GenerateRsaKey(0).ok());
}

TEST(MarshalPKCS8PrivateKey, RoundTripsAndRefusesOtherKinds) {
  auto key = GenerateRsaKey(1024);
  ASSERT_TRUE(key.ok());
  auto pem = MarshalPKCS8PrivateKey(**key);
  ASSERT_TRUE(pem.ok());
  EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  PrivateKey back(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(back.get(), key->get()), 1);

  PrivateKey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  EXPECT_TRUE(MarshalPKCS8PrivateKey(*ec).ok());

  PrivateKey ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  auto refused = MarshalPKCS8PrivateKey(*ed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "asymmetric key export is not supported for key type ED25519");
}

}  // namespace
}  // namespace pki
