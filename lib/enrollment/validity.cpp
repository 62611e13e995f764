/*
 * Decides whether the stored client certificate can still be used and whether the stored key
 * belongs to it. The file is read and parsed first, then judged by its dates and for self-signing,
 * all without the network. Only a certificate that passes those steps leads to a fetcher being
 * built, which gets the published CA list and a CRL. Each step returns the first failure as the
 * result, so later steps can rely on the earlier ones. OpenSSL's error queue belongs to the thread
 * and outlives a call, which is why expected failures are cleared from it here.
 */
#include "enrollment/validity.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "enrollment/ca_list.hpp"
#include "enrollment/crl.hpp"
#include "pki/asymmetric_rsa.hpp"

namespace enrollment {
namespace {

common::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets failbit on the output stream, not badbit on `in`, so it is returned as an
  // empty string and is refused later as not being PEM.
  if (in.bad()) return common::fail("read {}: {}", path, std::strerror(errno));
  return text.str();
}

bool sameDer(const X509_NAME* a, const X509_NAME* b) {
  const unsigned char* aBytes = nullptr;
  const unsigned char* bBytes = nullptr;
  size_t aLength = 0;
  size_t bLength = 0;
  // The DER pointers belong to the names and must not be freed. Lengths are compared before the
  // bytes because std::equal reads as many bytes from `b` as `a` has.
  return X509_NAME_get0_der(a, &aBytes, &aLength) == 1 && X509_NAME_get0_der(b, &bBytes, &bLength) == 1 &&
         aLength == bLength && std::equal(aBytes, aBytes + aLength, bBytes);
}

common::Result<void> checkPeriod(X509& cert) {
  if (X509_cmp_current_time(X509_get0_notBefore(&cert)) > 0) return common::fail("certificate is not yet valid");
  if (X509_cmp_current_time(X509_get0_notAfter(&cert)) < 0) return common::fail("certificate has expired");
  return {};
}

// Steps that need the platform: the issuer among the published CAs and its CRL.
common::Result<void> checkWithPlatform(X509& cert, HttpFetcher& fetcher, const std::string& caListUrl) {
  auto url = boost::urls::parse_uri(caListUrl);
  if (!url)
    return common::fail("cannot validate certificate: failed to get ca certs: parse \"{}\": {}", caListUrl,
                        url.error().message());
  auto cas = fetchCAs(fetcher, *url);
  if (!cas) return common::fail("cannot validate certificate: {}", cas.error());
  // The Issuer carries a raw certificate pointer and owns nothing, so `cas` has to stay alive
  // until checkCRL has used it.
  auto issuer = findIssuer(*cas, cert);
  if (!issuer) return common::fail("cannot validate certificate: no CA certificate available");

  std::optional<Crl> crl = crlFromDistributionPoints(fetcher, cert);
  if (!crl) {
    auto fallback = fetchCRL(fetcher, fallbackCrlUrl(*url, issuer->id));
    // Having no CRL at all is a failure, not a pass: a certificate whose revocation state cannot
    // be established is refused.
    if (!fallback) return common::fail("certificate validation failed: no CRL available");
    crl = std::move(*fallback);
  }
  if (auto checked = checkCRL(**crl, *issuer->cert, *X509_get0_serialNumber(&cert)); !checked)
    return common::fail("certificate validation failed: {}", checked.error());
  return {};
}

}  // namespace

common::Result<pki::Certificate> ParseX509PEMCertificate(std::string_view bytes) {
  BIO* in = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // On success PEM_read_bio allocates name, header and data, and the caller owns them. They start
  // as null so that the frees below are also valid when nothing was read.
  const bool found = in && PEM_read_bio(in, &name, &header, &data, &length) == 1;
  BIO_free(in);
  const bool isCertificate = found && std::string_view(name) == "CERTIFICATE";
  pki::Certificate cert;
  const unsigned char* cursor = data;
  if (isCertificate) cert.reset(d2i_X509(nullptr, &cursor, length));
  // d2i_X509 moves `cursor` past what it parsed. If a 900-byte block holds a certificate that ends
  // at byte 880, 20 bytes are left over and the block is refused. This has to be worked out before
  // `data` is freed.
  const bool complete = cert && cursor == data + length;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!isCertificate) {
    // A failed PEM read leaves an entry in the error queue, which a later OpenSSL error message
    // could otherwise pick up.
    ERR_clear_error();
    return common::fail("not in pem format");
  }
  if (!complete) return common::fail("x509: malformed certificate: {}", pki::opensslError("trailing data"));
  return cert;
}

common::Result<void> checkKeyMatchesCertificate(const std::string& certFileName, const std::string& keyFileName) {
  auto certText = readFile(certFileName);
  if (!certText) return {};
  auto cert = ParseX509PEMCertificate(*certText);
  if (!cert) return {};
  auto keyText = readFile(keyFileName);
  // From here on a failure counts: unlike the certificate, a key file that cannot be read is an
  // error.
  if (!keyText) return keyText.error();
  BIO* in = BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size()));
  pki::PrivateKey key(in ? PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr) : nullptr);
  BIO_free(in);
  if (!key) return common::fail("cannot read private key {}: {}", keyFileName, pki::opensslError("no key found"));
  const bool matches = X509_check_private_key(cert->get(), key.get()) == 1;
  // A mismatch queues an OpenSSL error; the message below already says what is wrong, so the entry
  // is dropped.
  ERR_clear_error();
  if (!matches) return common::fail("private key {} does not match certificate {}", keyFileName, certFileName);
  return {};
}

bool isSelfSigned(X509& cert) {
  const bool sameName = sameDer(X509_get_subject_name(&cert), X509_get_issuer_name(&cert));
  EVP_PKEY* key = X509_get0_pubkey(&cert);
  // Equal names alone prove nothing, since a CA may issue a certificate under its own name for
  // another key. The signature is verified only when the names agree, and a failed verification is
  // an ordinary "no", so its queued error is cleared.
  const bool verifies = sameName && key && X509_verify(&cert, key) == 1;
  ERR_clear_error();
  return verifies;
}

common::Result<void> checkCertificateFile(const std::string& certFileName, const std::string& caListUrl,
                                          const std::string& trustAnchors, bool insecure,
                                          const FetcherFactory& makeFetcher) {
  auto text = readFile(certFileName);
  if (!text) return text.error();
  auto cert = ParseX509PEMCertificate(*text);
  if (!cert) return cert.error();
  if (auto period = checkPeriod(**cert); !period) return period;
  if (isSelfSigned(**cert)) return common::fail("certificate is self signed");

  const auto anchors = pki::ParseCertificatesPEM(trustAnchors);
  // Applies with `insecure` set as well: an empty anchor list stops the check before a fetcher is
  // made.
  if (anchors.empty()) return common::fail("cannot validate certificate: no trust anchors");
  auto fetcher = makeFetcher(anchors, insecure);
  if (!fetcher) return common::fail("cannot validate certificate: {}", fetcher.error());
  return checkWithPlatform(**cert, **fetcher, caListUrl);
}

}  // namespace enrollment
