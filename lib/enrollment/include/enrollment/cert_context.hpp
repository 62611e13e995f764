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

  // The pending request for the first caller; empty when there is none or its certificate
  // has been written; nullopt while another caller holds it (then waitForCertificate and
  // ask again). Never waits, so a caller can take the request under its own lock and
  // whoever ends that caller sees at once whether it holds the request.
  std::optional<std::string> takeCSR();
  // Resumes (suspended, not blocking a thread) once a certificate has been written.
  boost::asio::awaitable<void> waitForCertificate();
  // takeCSR, waiting for as long as another caller holds the request.
  boost::asio::awaitable<std::string> GetCSR();

  // Writes the issued certificate and the pending key, once: each file replaced whole
  // (key first), so a failure leaves the old pair or, after the key, a pair whose key does
  // not match, which checkStoredKey refuses. Callers waiting in GetCSR go on only after a
  // write has succeeded.
  common::Result<void> WriteCertificate(const std::string& certificate, const std::string& ca);

  // Whether the stored certificate can be used: validity period, not self-signed, issued
  // by one of the CAs at `caListUrl`, not revoked. `insecure`: the CA list and CRLs are
  // fetched without verifying the server.
  common::Result<void> CheckCertificateValidity(const std::string& caListUrl, const std::string& trustAnchors,
                                                bool insecure);
  // The same with the HTTP access supplied by the caller.
  common::Result<void> CheckCertificateValidity(const std::string& caListUrl, const std::string& trustAnchors,
                                                bool insecure, const FetcherFactory& makeFetcher);

  // Whether the stored key can be read and belongs to the stored certificate. A
  // certificate that cannot be read passes: the validity check reports it.
  common::Result<void> checkStoredKey() const;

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
