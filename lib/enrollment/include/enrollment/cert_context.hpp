#pragma once
// The process's TLS client identity: the certificate and key files, the pending request
// for a new certificate, and the hand-over of that request to exactly one connection.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "enrollment/async_condition.hpp"
#include "enrollment/http_fetcher.hpp"
#include "common/result.hpp"
#include "pki/x509.hpp"

namespace enrollment {

class CertContext {
 public:
  CertContext(std::string certFileName, std::string keyFileName);

  // Makes a new RSA key and a certificate signing request for `name`; both stay in memory
  // until WriteCertificate. Runs once at start-up, before any connection exists.
  common::Result<void> RequestCertificate(const std::optional<pki::PKIXName>& name,
                                          const std::vector<std::string>& extraNames);

  // The pending request for the first caller; empty for everyone else. While the first
  // caller's certificate is outstanding, later callers wait (suspended, not blocking a
  // thread) until it has been written.
  boost::asio::awaitable<std::string> GetCSR();

  // Writes the issued certificate and the pending key, once. Callers waiting in GetCSR
  // go on only after a write has succeeded.
  common::Result<void> WriteCertificate(const std::string& certificate, const std::string& ca);

  // Whether the stored certificate can be used: validity period, not self-signed, issued
  // by one of the CAs at `caListUrl`, not revoked. `insecure`: the CA list and CRLs are
  // fetched without verifying the server.
  common::Result<void> CheckCertificateValidity(const std::string& caListUrl, const std::string& trustAnchors,
                                                bool insecure);
  // The same with the HTTP access supplied by the caller.
  common::Result<void> CheckCertificateValidity(const std::string& caListUrl, const std::string& trustAnchors,
                                                bool insecure, const FetcherFactory& makeFetcher);

  const std::string CertFileName;
  const std::string KeyFileName;

 private:
  common::Result<void> writeFiles(const std::string& certificate) const;

  std::mutex m;
  bool certCreated = false;
  bool certRequested = false;
  AsyncCondition certCond;
  std::string csr;
  std::string key;
};

}  // namespace enrollment
