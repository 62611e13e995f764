#include "pki/x509.hpp"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/asymmetric_rsa.hpp"
#include "support/pem_blocks.hpp"

namespace pki {
namespace {

const ObjectIdentifier kCN{2, 5, 4, 3};
const ObjectIdentifier kOU{2, 5, 4, 11};
const ObjectIdentifier kDC{0, 9, 2342, 19200300, 100, 1, 25};

struct DnCase {
  std::string dn;
  bool ok;
  std::vector<AttributeTypeAndValue> names;
};

TEST(ParsePKIXName, Grammar) {
  const std::vector<DnCase> cases = {
      {"OU=Olvane ICAP/CN=web1\\/host7", true, {{kOU, "Olvane ICAP"}, {kCN, "web1/host7"}}},
      {"CN=a//CN=b", false, {}},
      {"/CN=a", false, {}},
      {"CN=a/", false, {}},
      {"CN=a/OU=b\\", true, {{kCN, "a"}}},  // trailing escaped piece is dropped
      {"CN=b\\", true, {}},
      {"2.5.4.3=name", true, {{kCN, "name"}}},
      {"cn=name", false, {}},
      {"CN", false, {}},
      {"CN=a=b", true, {{kCN, "a=b"}}},
      {"CN=", true, {{kCN, ""}}},
      {"CN= padded ", true, {{kCN, " padded "}}},
      {"DC=example/CN=x", true, {{kDC, "example"}, {kCN, "x"}}},
      {"4294967295.1=x", true, {{{4294967295u, 1}, "x"}}},
      {"4294967296.1=x", false, {}},
      {"1..2=x", false, {}},
      {"1.+2=x", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dn);
    auto name = ParsePKIXName(c.dn, "/", "\\");
    ASSERT_EQ(name.ok(), c.ok);
    if (c.ok) EXPECT_EQ(name->Names, c.names);
    else EXPECT_EQ(name.error().message, "Invalid x509 dn string");
  }
}

TEST(ParsePKIXName, FillsFieldsLastCommonNameWins) {
  auto name = ParsePKIXName("C=DE/O=a/O=b/CN=first/CN=last/serialNumber=7/title=t", "/", "\\");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->Country, std::vector<std::string>{"DE"});
  EXPECT_EQ(name->Organization, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(name->CommonName, "last");
  EXPECT_EQ(name->SerialNumber, "7");
  EXPECT_EQ(name->Names.size(), 7u);
}

struct KeyCase {
  const char* algorithm;
  const char* curve;  // nullptr for non-EC keys
  std::string expectOid;  // empty: unsupported
};

PrivateKey makeKey(const KeyCase& c) {
  if (c.curve) return PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", c.curve));
  if (std::string_view(c.algorithm) == "RSA") return PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  return PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, c.algorithm));
}

TEST(GetX509SignatureAlgorithm, ByKeyKind) {
  const std::vector<KeyCase> cases = {
      {"RSA", nullptr, "1.2.840.113549.1.1.11"},  {"EC", "P-224", "1.2.840.10045.4.3.2"},
      {"EC", "P-256", "1.2.840.10045.4.3.2"},     {"EC", "P-384", "1.2.840.10045.4.3.3"},
      {"EC", "P-521", "1.2.840.10045.4.3.4"},     {"EC", "secp256k1", ""},
      {"ED25519", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.curve ? c.curve : c.algorithm);
    auto key = makeKey(c);
    ASSERT_TRUE(key);
    auto algorithm = GetX509SignatureAlgorithm(*key);
    if (c.expectOid.empty()) {
      ASSERT_FALSE(algorithm.ok());
      EXPECT_EQ(algorithm.error().message,
                fmt::format("Unsupported key type '{}'", EVP_PKEY_get0_type_name(key.get())));
    } else {
      ASSERT_TRUE(algorithm.ok());
      EXPECT_EQ(algorithm->OID, c.expectOid);
    }
  }
}

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};

std::unique_ptr<X509_REQ, ReqFree> readRequest(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509_REQ, ReqFree>(req);
}

// Entry i of the subject as (short name, RDN set index, ASN.1 string type, value).
std::tuple<std::string, int, int, std::string> entry(X509_NAME* name, int i) {
  X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
  return {OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))), X509_NAME_ENTRY_set(e), ASN1_STRING_type(data),
          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data))};
}

TEST(CreateCertificateRequest, SubjectOrderTypesAndAlternativeNames) {
  auto key = GenerateRsaKey(1024);
  ASSERT_TRUE(key.ok());
  auto name = ParsePKIXName("CN=h\xc3\xa9/OU=u1/OU=u2/DC=example/C=DE/serialNumber=s_1", "/", "\\");
  ASSERT_TRUE(name.ok());
  auto algorithm = GetX509SignatureAlgorithm(**key);
  ASSERT_TRUE(algorithm.ok());

  auto pem = CreateCertificateRequest(*name, {"10.1.2.3", "proxy.example", "::1"}, **key, *algorithm);
  ASSERT_TRUE(pem.ok()) << pem.error().message;
  auto req = readRequest(*pem);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_verify(req.get(), X509_REQ_get0_pubkey(req.get())), 1);

  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  using E = std::tuple<std::string, int, int, std::string>;
  const std::vector<E> expected = {
      {"C", 0, V_ASN1_PRINTABLESTRING, "DE"},
      {"OU", 1, V_ASN1_PRINTABLESTRING, "u1"},
      {"OU", 1, V_ASN1_PRINTABLESTRING, "u2"},
      {"CN", 2, V_ASN1_UTF8STRING, "h\xc3\xa9"},
      {"serialNumber", 3, V_ASN1_UTF8STRING, "s_1"},
  };
  ASSERT_EQ(X509_NAME_entry_count(subject), static_cast<int>(expected.size()));
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) EXPECT_EQ(entry(subject, i), expected[i]) << i;

  STACK_OF(X509_EXTENSION)* extensions = X509_REQ_get_extensions(req.get());
  ASSERT_NE(extensions, nullptr);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_get_d2i(extensions, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, GEN_DNS);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 1)->type, GEN_IPADD);
  EXPECT_EQ(ASN1_STRING_length(sk_GENERAL_NAME_value(names, 1)->d.iPAddress), 4);
  EXPECT_EQ(ASN1_STRING_length(sk_GENERAL_NAME_value(names, 2)->d.iPAddress), 16);
  GENERAL_NAMES_free(names);
  sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
}

TEST(CreateCertificateRequest, NoExtensionRequestWithoutExtraNames) {
  auto key = GenerateRsaKey(1024);
  ASSERT_TRUE(key.ok());
  auto pem = CreateCertificateRequest(PKIXName{.CommonName = "x"}, {}, **key, *GetX509SignatureAlgorithm(**key));
  ASSERT_TRUE(pem.ok());
  auto req = readRequest(*pem);
  ASSERT_TRUE(req);
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);
}

TEST(ParseCertificatesPEM, TakesEveryWholeCertificateAndSkipsTheRest) {
  auto key = GenerateRsaKey(1024);
  ASSERT_TRUE(key.ok());
  auto keyPem = MarshalPKCS8PrivateKey(**key);
  ASSERT_TRUE(keyPem.ok());
  std::unique_ptr<X509, CertificateFree> cert(X509_new());
  X509_set_pubkey(cert.get(), key->get());
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("a"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60);
  ASSERT_GT(X509_sign(cert.get(), key->get(), EVP_sha256()), 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert.get());
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  const std::string good(data, static_cast<size_t>(length));
  BIO_free(bio);
  const std::string trailing = support::certificateWithTrailingBytes(good);
  ASSERT_FALSE(trailing.empty());

  struct Case {
    const char* name;
    std::string pem;
    size_t certificates;
  };
  const Case cases[] = {
      {"good", good, 1},
      {"empty", "", 0},
      {"undecodable DER", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + good, 1},
      {"bad Base64", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + good, 1},
      {"wrong END line", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END X509 CRL-----\n" + good, 1},
      {"no END line", "-----BEGIN CERTIFICATE-----\nAAAA\n" + good, 1},
      {"private key before", *keyPem + good, 1},
      {"bytes after the DER", trailing + good, 1},
      {"text between blocks", good + "junk\n" + good, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCertificatesPEM(c.pem).size(), c.certificates) << c.name;
}

}  // namespace
}  // namespace pki
