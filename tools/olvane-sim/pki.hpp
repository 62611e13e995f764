#pragma once
// The simulator's certificate authority: a test CA (made at start or loaded from disk),
// the TLS server certificates it presents, certificates issued for registration CSRs and
// the revocation list. Everything travels as PEM or DER text.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace sim {

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using CertPtr = std::unique_ptr<X509, OpenSslFree>;

// A certificate with its private key.
struct KeyPair {
  CertPtr cert;
  KeyPtr key;
  std::string certPem() const;
  std::string keyPem() const;  // PKCS#8
};

// How a certificate for a registration CSR (or an admin request) is made.
struct IssueOptions {
  std::vector<std::string> crlDistributionPoints;
  std::chrono::seconds notBeforeOffset{-60};  // relative to now
  std::chrono::seconds lifetime{365 * 24 * 3600};
};

struct Issued {
  std::string certPem;
  std::string serialHex;  // upper-case hexadecimal, as the state reports it
  std::string subject;    // one-line form, for the state
};

class Authority {
 public:
  // Creates a fresh CA named after `commonName`.
  static common::Result<Authority> Generate(const std::string& commonName);
  // Loads ca.crt and ca.key (PEM) from the directory.
  static common::Result<Authority> Load(const std::filesystem::path& dir);

  // A CA below this one (CA:TRUE, signed by this CA) that can issue certificates itself.
  common::Result<Authority> IssueIntermediate(const std::string& commonName) const;

  const KeyPair& ca() const { return ca_; }
  std::string caPem() const { return ca_.certPem(); }
  std::string caDer() const;

  // A TLS server certificate for the given DNS names and IP addresses.
  common::Result<KeyPair> IssueServer(const std::vector<std::string>& dnsNames,
                                      const std::vector<std::string>& ipAddresses) const;
  // Verifies the PEM CSR's own signature and signs a client certificate for its subject
  // and key.
  common::Result<Issued> SignCsr(const std::string& csrPem, const IssueOptions& options) const;
  // A fresh key and a client certificate for `commonName` (self-contained test fixture).
  common::Result<std::pair<Issued, std::string>> IssueClient(const std::string& commonName,
                                                             const IssueOptions& options) const;

  // Serial numbers (upper-case hexadecimal) on the revocation list.
  void Revoke(const std::string& serialHex) { revoked_.insert(serialHex); }
  const std::set<std::string>& revoked() const { return revoked_; }
  // The current CRL, signed by the CA, in DER and PEM form. With `signer` set the list
  // is signed by that key instead (a CRL whose signature does not verify).
  common::Result<std::string> CrlDer(const EVP_PKEY* signer = nullptr) const;
  common::Result<std::string> CrlPem(const EVP_PKEY* signer = nullptr) const;

  common::Result<void> WriteTo(const std::filesystem::path& dir, const std::string& baseName) const;

 private:
  explicit Authority(KeyPair ca) : ca_(std::move(ca)) {}
  common::Result<Issued> signFor(X509_NAME* subject, EVP_PKEY* publicKey, const IssueOptions& options) const;

  KeyPair ca_;
  std::set<std::string> revoked_;
};

common::Result<KeyPtr> GenerateKey();
common::Result<void> WritePemFile(const std::filesystem::path& path, const std::string& text);
std::string CertificateSerialHex(const X509* cert);

}  // namespace sim
