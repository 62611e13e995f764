#pragma once
// A throw-away PKI for tests: roots, intermediates, issued certificates and CRLs made with
// OpenSSL in memory.

#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "pki/asymmetric_rsa.hpp"
#include "pki/x509.hpp"

namespace testpki {

struct Identity {
  pki::PrivateKey key;
  pki::Certificate cert;
};

struct CertProfile {
  std::string commonName = "test";
  long notBeforeSeconds = -3600;  // relative to now
  long notAfterSeconds = 86400;
  long serial = 1;
  bool ca = false;
  std::optional<std::string> keyUsage{};  // e.g. "digitalSignature"; none: no extension
  std::vector<std::string> crlUrls{};     // CRL distribution point URIs, in order
  std::vector<std::string> altNames{};    // "DNS:host" or "IP:127.0.0.1"
  bool version1 = false;                  // no extensions at all
};

pki::PrivateKey newKey();
Identity makeRoot(const std::string& commonName);
// Issues `profile` with its own new key, or for `publicKey` when given.
Identity issue(const Identity& issuer, const CertProfile& profile, EVP_PKEY* publicKey = nullptr);
// A self-signed certificate for `profile` (not a CA unless profile.ca).
Identity selfSigned(const CertProfile& profile);
// Signs a PEM certificate request as a one-day client certificate.
pki::Certificate signRequest(const Identity& issuer, const std::string& csrPem);

std::string pem(X509* cert);
std::string der(X509* cert);
std::string base64(const std::string& bytes);

// A CRL of `issuer` listing `revokedSerials`, signed by `signer` (the issuer's key when
// null); DER unless asPem.
std::string makeCrl(const Identity& issuer, const std::vector<long>& revokedSerials, EVP_PKEY* signer = nullptr,
                    bool asPem = false);

}  // namespace testpki
