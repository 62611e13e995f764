#include "test_pki.hpp"

#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace testpki {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what + ": " + pki::opensslError("failed"));
}

void setName(X509_NAME* name, const std::string& commonName) {
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0) == 1,
        "name");
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext && X509_add_ext(cert, ext, -1) == 1, "extension");
  X509_EXTENSION_free(ext);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}

pki::Certificate build(const CertProfile& profile, EVP_PKEY* publicKey, X509* issuerCert, EVP_PKEY* issuerKey) {
  pki::Certificate cert(X509_new());
  check(X509_set_version(cert.get(), profile.version1 ? X509_VERSION_1 : X509_VERSION_3) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), profile.serial) == 1, "serial");
  setName(X509_get_subject_name(cert.get()), profile.commonName);
  check(X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert)
                                                    : X509_get_subject_name(cert.get())) == 1, "issuer");
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), profile.notBeforeSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), profile.notAfterSeconds);
  check(X509_set_pubkey(cert.get(), publicKey) == 1, "key");
  X509* issuerForExtensions = issuerCert ? issuerCert : cert.get();
  if (!profile.version1) {
    addExtension(cert.get(), issuerForExtensions, NID_basic_constraints, profile.ca ? "critical,CA:TRUE" : "CA:FALSE");
    if (profile.keyUsage) addExtension(cert.get(), issuerForExtensions, NID_key_usage, *profile.keyUsage);
    std::string points;
    for (const auto& url : profile.crlUrls) points += (points.empty() ? "URI:" : ",URI:") + url;
    if (!points.empty()) addExtension(cert.get(), issuerForExtensions, NID_crl_distribution_points, points);
    std::string alt;
    for (const auto& name : profile.altNames) alt += (alt.empty() ? "" : ",") + name;
    if (!alt.empty()) addExtension(cert.get(), issuerForExtensions, NID_subject_alt_name, alt);
  }
  check(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

pki::PrivateKey newKey() {
  pki::PrivateKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "key");
  return key;
}

Identity makeRoot(const std::string& commonName) {
  return selfSigned(CertProfile{.commonName = commonName, .notAfterSeconds = 10 * 86400, .ca = true,
                             .keyUsage = "critical,keyCertSign,cRLSign"});
}

Identity issue(const Identity& issuer, const CertProfile& profile, EVP_PKEY* publicKey) {
  Identity out;
  if (!publicKey) {
    out.key = newKey();
    publicKey = out.key.get();
  }
  out.cert = build(profile, publicKey, issuer.cert.get(), issuer.key.get());
  return out;
}

Identity selfSigned(const CertProfile& profile) {
  Identity out;
  out.key = newKey();
  out.cert = build(profile, out.key.get(), nullptr, out.key.get());
  return out;
}

pki::Certificate signRequest(const Identity& issuer, const std::string& csrPem) {
  BIO* bio = BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  check(req != nullptr, "request");
  pki::Certificate cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_set_subject_name(cert.get(), X509_REQ_get_subject_name(req));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer.cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), X509_REQ_get0_pubkey(req));
  X509_REQ_free(req);
  check(X509_sign(cert.get(), issuer.key.get(), EVP_sha256()) > 0, "sign request");
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return bioText(bio);
}

std::string der(X509* cert) {
  unsigned char* out = nullptr;
  int length = i2d_X509(cert, &out);
  check(length > 0, "der");
  std::string bytes(reinterpret_cast<char*>(out), static_cast<size_t>(length));
  OPENSSL_free(out);
  return bytes;
}

std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

std::string makeCrl(const Identity& issuer, const std::vector<long>& revokedSerials, EVP_PKEY* signer, bool asPem) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.get()));
  ASN1_TIME* now = X509_gmtime_adj(nullptr, 0);
  ASN1_TIME* next = X509_gmtime_adj(nullptr, 86400);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (long serial : revokedSerials) {
    X509_REVOKED* revoked = X509_REVOKED_new();
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_INTEGER_set(number, serial);
    X509_REVOKED_set_serialNumber(revoked, number);
    X509_REVOKED_set_revocationDate(revoked, now);
    X509_CRL_add0_revoked(crl, revoked);
    ASN1_INTEGER_free(number);
  }
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_sort(crl);
  check(X509_CRL_sign(crl, signer ? signer : issuer.key.get(), EVP_sha256()) > 0, "sign CRL");
  std::string out;
  if (asPem) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    out = bioText(bio);
  } else {
    unsigned char* bytes = nullptr;
    int length = i2d_X509_CRL(crl, &bytes);
    out.assign(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
  }
  X509_CRL_free(crl);
  return out;
}

}  // namespace testpki
