/*
 * Takes a host's certificate from key generation to the files on disk and checks the stored
 * result. RequestCertificate must run first: it leaves the request and the private key in memory.
 * GetCSR then gives the request to one caller and suspends the others until WriteCertificate has
 * stored the issued certificate together with the key. The flags certRequested and certCreated,
 * guarded by m, drive this exchange, and certCond wakes the waiting coroutines.
 */
#include "enrollment/cert_context.hpp"

#include "enrollment/atomic_file.hpp"
#include "enrollment/validity.hpp"
#include "logging/logging.hpp"
#include "pki/asymmetric_rsa.hpp"

namespace enrollment {
namespace {

constexpr int kRsaKeyBits = 2048;

}  // namespace

CertContext::CertContext(std::string certFileName, std::string keyFileName)
    : CertFileName(std::move(certFileName)), KeyFileName(std::move(keyFileName)) {}

// Each step needs the result of the one before. The members are assigned only after all steps have
// succeeded, so a failure leaves the object as it was.
common::Result<void> CertContext::RequestCertificate(const std::optional<pki::PKIXName>& name,
                                                     const std::vector<std::string>& extraNames) {
  if (!name) return common::fail("invalid certificate subject name");
  auto privateKey = pki::GenerateRsaKey(kRsaKeyBits);
  if (!privateKey) return privateKey.error();
  auto keyPem = pki::MarshalPKCS8PrivateKey(**privateKey);
  if (!keyPem) return keyPem.error();
  auto algorithm = pki::GetX509SignatureAlgorithm(**privateKey);
  if (!algorithm) return algorithm.error();
  auto request = pki::CreateCertificateRequest(*name, extraNames, **privateKey, *algorithm);
  if (!request) return request.error();

  // Nothing else runs yet, so no lock is needed.
  csr = std::move(*request);
  key = std::move(*keyPem);
  return {};
}

// Has three outcomes: the request itself for the first caller, an empty string when nothing needs
// to be requested, and nullopt when another caller already has the request. The test and the
// setting of certRequested share one lock, so two callers cannot both receive it.
std::optional<std::string> CertContext::takeCSR() {
  std::lock_guard lock(m);
  if (certCreated || csr.empty()) return std::string();
  if (certRequested) return std::nullopt;
  certRequested = true;
  return csr;
}

boost::asio::awaitable<void> CertContext::waitForCertificate() {
  std::unique_lock lock(m);
  // The flag is tested again after each wake-up, with m held; the wait returns with m released,
  // hence the lock() after it.
  while (!certCreated) {
    co_await certCond.wait(lock);  // releases m while suspended
    lock.lock();
  }
}

// A caller that had to wait goes round again, finds certCreated set and gets an empty string,
// which tells it that no request is needed.
boost::asio::awaitable<std::string> CertContext::GetCSR() {
  for (;;) {
    if (auto taken = takeCSR()) co_return std::move(*taken);
    co_await waitForCertificate();
  }
}

// Calling it again after success writes nothing and still succeeds. If writing fails, certCreated
// stays false and nobody is woken, so a later call can try again. The lock is held during the
// writes, so two calls cannot mix their files.
common::Result<void> CertContext::WriteCertificate(const std::string& certificate, const std::string&) {
  std::unique_lock lock(m);
  if (certCreated) {
    logging::NerinTrace(5, "Certificate already created");
  } else {
    if (auto written = writeFiles(certificate); !written) return written;
    certCreated = true;
  }
  certCond.notifyAll();
  return {};
}

// Called with m held. Key first: when the certificate then fails, the new key sits beside
// the old certificate, a pair the next start refuses (checkStoredKey) and replaces
// through a new request.
common::Result<void> CertContext::writeFiles(const std::string& certificate) const {
  // An exact mode gives the key file 0600 whatever the process mask or the mode of a file already
  // there.
  if (auto written = replaceFile(KeyFileName, key, {.mode = 0600, .keepExisting = false, .exact = true},
                                 {"Failed to create private key file", "Failed to write private key to file"});
      !written)
    return written;
  // An existing certificate file keeps its mode; a new one gets 0644 less the process mask.
  return replaceFile(CertFileName, certificate, {.mode = 0644, .keepExisting = true, .exact = false},
                     {"Failed to create certificate file", "Failed to write certificate to file"});
}

common::Result<void> CertContext::checkStoredKey() const { return checkKeyMatchesCertificate(CertFileName, KeyFileName); }

// Uses the standard fetcher; the overload below accepts another factory and does the same check.
common::Result<void> CertContext::CheckCertificateValidity(const std::string& caListUrl,
                                                           const std::string& trustAnchors, bool insecure) {
  return CheckCertificateValidity(caListUrl, trustAnchors, insecure, makeCheckFetcher);
}

common::Result<void> CertContext::CheckCertificateValidity(const std::string& caListUrl,
                                                           const std::string& trustAnchors, bool insecure,
                                                           const FetcherFactory& makeFetcher) {
  return checkCertificateFile(CertFileName, caListUrl, trustAnchors, insecure, makeFetcher);
}

}  // namespace enrollment
