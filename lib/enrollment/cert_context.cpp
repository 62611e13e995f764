#include "enrollment/cert_context.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "enrollment/validity.hpp"
#include "logging/logging.hpp"
#include "pki/asymmetric_rsa.hpp"

namespace enrollment {
namespace {

constexpr int kRsaKeyBits = 2048;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string systemError(std::string_view operation, const std::string& path) {
  return fmt::format("{} {}: {}", operation, path, std::strerror(errno));
}

// Opened for reading and writing; created with `mode` (less the file-creation mask) or
// truncated.
FileDescriptor openTruncated(const std::string& path, mode_t mode) {
  return FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

CertContext::CertContext(std::string certFileName, std::string keyFileName)
    : CertFileName(std::move(certFileName)), KeyFileName(std::move(keyFileName)) {}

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

boost::asio::awaitable<std::string> CertContext::GetCSR() {
  std::unique_lock lock(m);
  if (!certRequested) {
    if (csr.empty()) co_return std::string();
    certRequested = true;
    co_return csr;
  }
  while (!certCreated) {
    co_await certCond.wait(lock);  // releases m while suspended
    lock.lock();
  }
  co_return std::string();
}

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

// Called with m held.
common::Result<void> CertContext::writeFiles(const std::string& certificate) const {
  FileDescriptor certFile = openTruncated(CertFileName, 0644);
  if (certFile.get() < 0)
    return common::fail("Failed to create certificate file '{}': {}", CertFileName, systemError("open", CertFileName));
  if (!writeAll(certFile.get(), certificate))
    return common::fail("Failed to write certificate to file '{}': {}", CertFileName, systemError("write", CertFileName));

  FileDescriptor keyFile = openTruncated(KeyFileName, 0600);
  if (keyFile.get() < 0)
    return common::fail("Failed to create private key file '{}': {}", KeyFileName, systemError("open", KeyFileName));
  // A key file that existed with looser permissions is narrowed before the key goes in.
  if (::fchmod(keyFile.get(), 0600) != 0)
    return common::fail("Failed to create private key file '{}': {}", KeyFileName, systemError("chmod", KeyFileName));
  if (!writeAll(keyFile.get(), key))
    return common::fail("Failed to write private key to file '{}': {}", KeyFileName, systemError("write", KeyFileName));
  return {};
}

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
