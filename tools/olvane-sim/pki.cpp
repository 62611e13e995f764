/*
 * Builds the X.509 side of the simulator on OpenSSL: CA, server and client certificates, and
 * revocation lists signed by a CA. An Authority starts from a new key or from files, and its key
 * and certificate then serve as issuer for what it signs. Certificate building runs as one chain
 * of steps that stops at the first failure and ends with the signature, because the signature
 * covers the fields set before it. Failures come back as results carrying the queued OpenSSL
 * errors, while the plain text helpers signal failure with an empty string. Revoked serials are
 * kept as hexadecimal text and turned into CRL entries on each request for a list.
 */
#include "pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <fstream>

namespace sim {
namespace {

// One overloaded deleter covers the OpenSSL types used here, so a Ptr needs no stored function
// pointer. Using Ptr with a type that has no overload fails to compile instead of leaking.
struct Free {
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }  // also ASN1_INTEGER, ASN1_TIME
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(CRL_DIST_POINTS* p) const { CRL_DIST_POINTS_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Free>;

// The queued OpenSSL errors as one text, the queue emptied.
std::string sslErrors() {
  std::string text;
  // ERR_get_error removes the oldest entry and returns 0 once the queue is empty. Errors left
  // behind by an earlier failure on the same thread therefore appear in this text too.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? "unknown OpenSSL error" : text;
}

// Draining the queue is a side effect: a second call for the same failure would report "unknown
// OpenSSL error".
common::Error sslFail(std::string_view step) { return common::fail("Failed to {}: {}", step, sslErrors()); }

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes must be copied out before the BIO is
  // freed.
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

// Runs `write` against a memory BIO and returns what it wrote. An empty string means that the BIO
// could not be made or that the writer reported failure, so callers that need an error must test
// for empty text.
template <class Writer>
std::string toText(Writer write) {
  Ptr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || !write(bio.get())) return {};
  return bioText(bio.get());
}

// A file that cannot be opened yields an empty string; in Authority::Load the PEM parse then fails
// and produces the error.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets a positive random 128-bit serial number.
bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the DER integer at 16 bytes, since a set top bit would need an
  // extra zero byte in front. With the next line the first byte ends up odd and between 0x01 and
  // 0x7f: 0x80 becomes 0x00 and then 0x01, 0xff becomes 0x7f.
  bytes[0] &= 0x7f;
  bytes[0] |= 0x01;  // never a leading zero byte: the hex form stays 32 digits
  Ptr<BIGNUM> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  // Writes into the serial object the certificate already owns, so there is nothing extra to free.
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// The context gives the extension parser both certificates: "hash" is computed from the subject's
// public key and "keyid" is taken from the issuer's subject key identifier. The public key must
// therefore be set on `cert` before this is called for "hash". X509_add_ext stores a copy, so the
// local extension is still freed here.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Both times are offsets from now, and the lifetime counts from notBefore, not from now. With an
// offset of -60 s and a lifetime of 3600 s the certificate expires 3540 s from now.
bool setValidity(X509* cert, std::chrono::seconds notBeforeOffset, std::chrono::seconds lifetime) {
  return X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeOffset.count()) &&
         X509_gmtime_adj(X509_getm_notAfter(cert), notBeforeOffset.count() + lifetime.count());
}

// Appends OU first and CN second, each as its own name component. Returns null on failure with the
// OpenSSL errors still queued for the caller. OpenSSL's default limit refuses a CN longer than 64
// characters.
Ptr<X509_NAME> nameWithCn(const std::string& commonName, const char* organisationalUnit) {
  Ptr<X509_NAME> name(X509_NAME_new());
  auto add = [&](const char* field, const std::string& value) {
    return X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!name || !add("OU", organisationalUnit) || !add("CN", commonName)) return nullptr;
  return name;
}

// The RFC 2253 form prints components in reverse order, so a name built by nameWithCn reads
// "CN=...,OU=...".
std::string oneLine(X509_NAME* name) {
  return toText([&](BIO* bio) { return X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) >= 0; });
}

// A CA certificate for `key`, signed by `issuer`, or by itself when there is none.
common::Result<CertPtr> caCertificate(const std::string& commonName, EVP_PKEY* key, const KeyPair* issuer) {
  CertPtr cert(X509_new());
  auto name = nameWithCn(commonName, "Olvane Simulator");
  if (!cert || !name) return sslFail("create CA certificate");
  // Without an issuer the certificate stands in as its own issuer, and its own key signs it, which
  // makes it a self-signed root.
  X509* issuerCert = issuer ? issuer->cert.get() : cert.get();
  EVP_PKEY* signingKey = issuer ? issuer->key.get() : key;
  // Version value 2 means X.509 v3, which extensions require. The subject key identifier is what
  // later "keyid" lookups read when this CA issues certificates. A root gets no authority key
  // identifier, as it has no parent.
  bool ok = X509_set_version(cert.get(), 2) && setRandomSerial(cert.get()) &&
            X509_set_subject_name(cert.get(), name.get()) &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuerCert) : name.get()) &&
            setValidity(cert.get(), std::chrono::hours(-1), std::chrono::hours(24 * 3650)) &&
            X509_set_pubkey(cert.get(), key) &&
            addExtension(cert.get(), issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
            addExtension(cert.get(), issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
            addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash") &&
            (!issuer || addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid")) &&
            X509_sign(cert.get(), signingKey, EVP_sha256()) > 0;
  if (!ok) return sslFail("create CA certificate");
  return cert;
}

}  // namespace

// BN_bn2hex writes two upper-case digits per byte, so a serial starting with byte 0x01 keeps its
// leading zero. Returns an empty string if the conversion fails.
std::string CertificateSerialHex(const X509* cert) {
  Ptr<BIGNUM> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) return {};
  char* hex = BN_bn2hex(bn.get());
  std::string text(hex ? hex : "");
  OPENSSL_free(hex);
  return text;
}

common::Result<KeyPtr> GenerateKey() {
  KeyPtr key(EVP_RSA_gen(2048));
  if (!key) return sslFail("generate RSA key");
  return key;
}

std::string KeyPair::certPem() const {
  return toText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; });
}

std::string KeyPair::keyPem() const {
  return toText([&](BIO* bio) {
    // No cipher and no password are passed, so the key is written unencrypted.
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

common::Result<Authority> Authority::Generate(const std::string& commonName) {
  auto key = GenerateKey();
  if (!key) return key.error();
  auto cert = caCertificate(commonName, key->get(), nullptr);
  if (!cert) return cert.error();
  return Authority(KeyPair{std::move(*cert), std::move(*key)});
}

// The new CA has its own key and starts with an empty revocation list; revoking a serial on one
// authority does not affect the other. Its caPem() holds the intermediate certificate alone,
// without the parent.
common::Result<Authority> Authority::IssueIntermediate(const std::string& commonName) const {
  auto key = GenerateKey();
  if (!key) return key.error();
  auto cert = caCertificate(commonName, key->get(), &ca_);
  if (!cert) return cert.error();
  return Authority(KeyPair{std::move(*cert), std::move(*key)});
}

common::Result<Authority> Authority::Load(const std::filesystem::path& dir) {
  std::string certText = readFile(dir / "ca.crt");
  std::string keyText = readFile(dir / "ca.key");
  // These BIOs read straight from the strings without copying, so the strings must outlive them;
  // declaring the strings first ensures that.
  Ptr<BIO> certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
  Ptr<BIO> keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  CertPtr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key) return common::fail("Failed to load CA from '{}': {}", dir.string(), sslErrors());
  // A mismatched pair would parse without trouble, but signatures made with the key would then not
  // verify against the certificate.
  if (X509_check_private_key(cert.get(), key.get()) != 1)
    return common::fail("Failed to load CA from '{}': key does not match certificate", dir.string());
  return Authority(KeyPair{std::move(cert), std::move(key)});
}

std::string Authority::caDer() const {
  unsigned char* der = nullptr;
  // Given a null output pointer, i2d_X509 allocates the buffer itself, and it must be released
  // with OPENSSL_free. DER may contain zero bytes, so the string is built with an explicit length.
  int len = i2d_X509(ca_.cert.get(), &der);
  if (len <= 0) return {};
  std::string text(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return text;
}

common::Result<KeyPair> Authority::IssueServer(const std::vector<std::string>& dnsNames,
                                               const std::vector<std::string>& ipAddresses) const {
  auto key = GenerateKey();
  if (!key) return key.error();
  std::string san;
  for (const auto& dns : dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  for (const auto& ip : ipAddresses) san += (san.empty() ? "IP:" : ",IP:") + ip;
  // The CN is the first DNS name, else the first IP address, else "server".
  std::string cn = dnsNames.empty() ? (ipAddresses.empty() ? "server" : ipAddresses.front()) : dnsNames.front();
  CertPtr cert(X509_new());
  auto name = nameWithCn(cn, "Olvane Simulator");
  if (!cert || !name) return sslFail("create server certificate");
  X509* issuer = ca_.cert.get();
  bool ok = X509_set_version(cert.get(), 2) && setRandomSerial(cert.get()) &&
            X509_set_subject_name(cert.get(), name.get()) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) &&
            setValidity(cert.get(), std::chrono::hours(-1), std::chrono::hours(24 * 365)) &&
            X509_set_pubkey(cert.get(), key->get()) &&
            addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth") &&
            (san.empty() || addExtension(cert.get(), issuer, NID_subject_alt_name, san.c_str())) &&
            X509_sign(cert.get(), ca_.key.get(), EVP_sha256()) > 0;
  if (!ok) return sslFail("create server certificate");
  return KeyPair{std::move(cert), std::move(*key)};
}

// Shared by SignCsr and IssueClient. The subject and key are borrowed and need to live only for
// the duration of the call; the caller must already have established that the key belongs to the
// requester.
common::Result<Issued> Authority::signFor(X509_NAME* subject, EVP_PKEY* publicKey,
                                          const IssueOptions& options) const {
  CertPtr cert(X509_new());
  if (!cert) return sslFail("create client certificate");
  X509* issuer = ca_.cert.get();
  std::string dps;
  // Each URL becomes a separate distribution point: u1 and u2 give "URI:u1,URI:u2". With no URLs
  // the extension is omitted.
  for (const auto& url : options.crlDistributionPoints) dps += (dps.empty() ? "URI:" : ",URI:") + url;
  bool ok = X509_set_version(cert.get(), 2) && setRandomSerial(cert.get()) &&
            X509_set_subject_name(cert.get(), subject) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) &&
            setValidity(cert.get(), options.notBeforeOffset, options.lifetime) &&
            X509_set_pubkey(cert.get(), publicKey) &&
            addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
            addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            addExtension(cert.get(), issuer, NID_ext_key_usage, "clientAuth") &&
            addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid") &&
            (dps.empty() || addExtension(cert.get(), issuer, NID_crl_distribution_points, dps.c_str())) &&
            X509_sign(cert.get(), ca_.key.get(), EVP_sha256()) > 0;
  if (!ok) return sslFail("sign client certificate");
  // A KeyPair without a key, used only to reach certPem(). The move leaves `cert` null, so the
  // serial is read through `view`.
  KeyPair view{std::move(cert), nullptr};
  return Issued{view.certPem(), CertificateSerialHex(view.cert.get()), oneLine(subject)};
}

common::Result<Issued> Authority::SignCsr(const std::string& csrPem, const IssueOptions& options) const {
  Ptr<BIO> bio(BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size())));
  Ptr<X509_REQ> req(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr));
  if (!req) return sslFail("parse certificate request");
  // Borrowed from the request, so `req` must stay alive until signFor returns.
  EVP_PKEY* publicKey = X509_REQ_get0_pubkey(req.get());
  // A valid signature shows that the requester holds the matching private key. Only the subject
  // and key are carried over; extensions asked for in the request are not copied.
  if (!publicKey || X509_REQ_verify(req.get(), publicKey) != 1) return sslFail("verify certificate request");
  return signFor(X509_REQ_get_subject_name(req.get()), publicKey, options);
}

common::Result<std::pair<Issued, std::string>> Authority::IssueClient(const std::string& commonName,
                                                                      const IssueOptions& options) const {
  auto key = GenerateKey();
  if (!key) return key.error();
  auto name = nameWithCn(commonName, "Olvane ICAP");
  if (!name) return sslFail("build subject");
  auto issued = signFor(name.get(), key->get(), options);
  if (!issued) return issued.error();
  // The key is moved only after signFor has finished using it; this pair has no certificate and
  // exists just to call keyPem().
  KeyPair view{nullptr, std::move(*key)};
  return std::pair{std::move(*issued), view.keyPem()};
}

namespace {

common::Result<Ptr<X509_CRL>> buildCrl(const KeyPair& ca, const std::set<std::string>& revoked,
                                       const EVP_PKEY* signer) {
  Ptr<X509_CRL> crl(X509_CRL_new());
  // The list is dated one minute back and its next update is due in seven days. Version value 1
  // below means a v2 CRL.
  Ptr<ASN1_TIME> now(ASN1_TIME_adj(nullptr, time(nullptr), 0, -60));
  Ptr<ASN1_TIME> next(ASN1_TIME_adj(nullptr, time(nullptr), 7, 0));
  if (!crl || !now || !next || !X509_CRL_set_version(crl.get(), 1) ||
      !X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(ca.cert.get())) ||
      !X509_CRL_set1_lastUpdate(crl.get(), now.get()) || !X509_CRL_set1_nextUpdate(crl.get(), next.get()))
    return sslFail("build CRL");
  for (const auto& serialHex : revoked) {
    // BN_hex2bn allocates the number when given a null pointer and returns 0 if it reads no
    // digits, as with an empty serial. One bad serial fails the whole list.
    BIGNUM* raw = nullptr;
    if (!BN_hex2bn(&raw, serialHex.c_str())) return common::fail("Failed to build CRL: bad serial '{}'", serialHex);
    Ptr<BIGNUM> bn(raw);
    Ptr<ASN1_INTEGER> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
    // Held as a raw pointer because X509_CRL_add0_revoked takes ownership on success. On the
    // failure path the list has not taken it, so it is freed by hand; freeing null is harmless.
    X509_REVOKED* entry = X509_REVOKED_new();
    if (!serial || !entry || !X509_REVOKED_set_serialNumber(entry, serial.get()) ||
        !X509_REVOKED_set_revocationDate(entry, now.get()) || !X509_CRL_add0_revoked(crl.get(), entry)) {
      X509_REVOKED_free(entry);
      return sslFail("build CRL");
    }
  }
  // Sorts the entries by serial number, which has to happen before signing because it changes the
  // signed content.
  X509_CRL_sort(crl.get());
  // A substitute signer changes only the signature; the issuer name is still that of the CA. The
  // cast is needed because the signing call takes a non-const key.
  EVP_PKEY* key = signer ? const_cast<EVP_PKEY*>(signer) : ca.key.get();
  if (X509_CRL_sign(crl.get(), key, EVP_sha256()) <= 0) return sslFail("sign CRL");
  return crl;
}

}  // namespace

// Nothing is cached: each call rebuilds and signs the list, so a serial passed to Revoke shows up
// in the next one, with fresh dates.
common::Result<std::string> Authority::CrlDer(const EVP_PKEY* signer) const {
  auto crl = buildCrl(ca_, revoked_, signer);
  if (!crl) return crl.error();
  unsigned char* der = nullptr;
  int len = i2d_X509_CRL(crl->get(), &der);
  if (len <= 0) return sslFail("encode CRL");
  std::string text(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return text;
}

common::Result<std::string> Authority::CrlPem(const EVP_PKEY* signer) const {
  auto crl = buildCrl(ca_, revoked_, signer);
  if (!crl) return crl.error();
  std::string text = toText([&](BIO* bio) { return PEM_write_bio_X509_CRL(bio, crl->get()) == 1; });
  // toText reports failure as empty text, so that is turned into an error here.
  if (text.empty()) return sslFail("encode CRL");
  return text;
}

common::Result<void> WritePemFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffered data, so a late write failure, such as a full disk, is seen by
  // the check that follows.
  out.close();
  if (!out) return common::fail("Failed to write '{}'", path.string());
  return {};
}

// With "ca" as base name this writes the two files that Load reads. If the certificate cannot be
// written, the key file is not attempted.
common::Result<void> Authority::WriteTo(const std::filesystem::path& dir, const std::string& baseName) const {
  if (auto r = WritePemFile(dir / (baseName + ".crt"), ca_.certPem()); !r) return r;
  return WritePemFile(dir / (baseName + ".key"), ca_.keyPem());
}

}  // namespace sim
