#include "enrollment/cert_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <openssl/pem.h>

#include "test_pki.hpp"

namespace enrollment {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned modeOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// Holds every file this process writes to `bytes` (RLIMIT_FSIZE) while it lives: a write
// past it fails with EFBIG, part-way through when it starts below. SIGXFSZ, which would end
// the process, is ignored meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limited{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, oldHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*oldHandler_)(int) = nullptr;
};

class Enrollment : public testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    dir_ = fs::temp_directory_path() / ("certs_enrollment_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    ::umask(oldMask_);
  }

  // Runs GetCSR as a coroutine; the answer lands in `out` once it completes.
  void spawnGetCSR(CertContext& context, std::optional<std::string>& out) {
    boost::asio::co_spawn(io_, [&]() -> boost::asio::awaitable<void> { out = co_await context.GetCSR(); },
                          boost::asio::detached);
  }
  // Runs every handler that is ready, without waiting for more.
  void settle() {
    io_.restart();
    io_.poll();
  }

  std::unique_ptr<CertContext> requested() {
    auto context = std::make_unique<CertContext>((dir_ / "cert.pem").string(), (dir_ / "key.pem").string());
    auto name = pki::ParsePKIXName("OU=Olvane ICAP/CN=web1\\/host7", "/", "\\");
    EXPECT_TRUE(name.ok());
    auto made = context->RequestCertificate(*name, {});
    EXPECT_TRUE(made.ok()) << made.error().message;
    return context;
  }

  std::string takeCSR(CertContext& context) {
    std::optional<std::string> csr;
    spawnGetCSR(context, csr);
    settle();
    return csr.value_or("");
  }

  testpki::Identity ca_ = testpki::makeRoot("enrollment CA");
  boost::asio::io_context io_;
  fs::path dir_;
  mode_t oldMask_ = 0;
};

TEST_F(Enrollment, RequestNeedsASubject) {
  CertContext context("c", "k");
  auto made = context.RequestCertificate(std::nullopt, {});
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message, "invalid certificate subject name");
  EXPECT_EQ(takeCSR(context), "");
  EXPECT_EQ(takeCSR(context), "");
}

TEST_F(Enrollment, CsrSubjectKeyAndWrittenFilesMatch) {
  auto context = requested();
  const std::string csrPem = takeCSR(*context);
  BIO* bio = BIO_new_mem_buf(csrPem.data(), static_cast<int>(csrPem.size()));
  X509_REQ* req = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(X509_REQ_verify(req, X509_REQ_get0_pubkey(req)), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(X509_REQ_get0_pubkey(req), "RSA"));
  EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(req)), 2048);
  std::vector<std::string> subject;
  X509_NAME* name = X509_REQ_get_subject_name(req);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    subject.push_back(std::string(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))) + "=" +
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)));
  }
  EXPECT_EQ(subject, (std::vector<std::string>{"OU=Olvane ICAP", "CN=web1/host7"}));
  X509_REQ_free(req);

  pki::Certificate issued = testpki::signRequest(ca_, csrPem);
  const std::string certPem = testpki::pem(issued.get());
  ASSERT_TRUE(context->WriteCertificate(certPem, testpki::pem(ca_.cert.get())).ok());

  EXPECT_EQ(readText(dir_ / "cert.pem"), certPem);
  const std::string keyPem = readText(dir_ / "key.pem");
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  pki::PrivateKey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(issued.get(), key.get()), 1);
  EXPECT_EQ(modeOf(dir_ / "cert.pem"), 0644u);
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600u);
}

TEST_F(Enrollment, ExistingFilesKeyNarrowedCertificateKept) {
  std::ofstream(dir_ / "cert.pem") << "old certificate, longer than the new one";
  std::ofstream(dir_ / "key.pem") << "old key";
  fs::permissions(dir_ / "cert.pem", fs::perms(0640));
  fs::permissions(dir_ / "key.pem", fs::perms(0644));
  auto context = requested();
  ASSERT_TRUE(context->WriteCertificate("new", "ca").ok());
  EXPECT_EQ(readText(dir_ / "cert.pem"), "new");
  EXPECT_EQ(modeOf(dir_ / "cert.pem"), 0640u);
  EXPECT_EQ(modeOf(dir_ / "key.pem"), 0600u);

  const std::string key = readText(dir_ / "key.pem");
  ASSERT_TRUE(context->WriteCertificate("second", "ca").ok());
  EXPECT_EQ(readText(dir_ / "cert.pem"), "new");
  EXPECT_EQ(readText(dir_ / "key.pem"), key);
}

TEST_F(Enrollment, OneCallerGetsTheRequestOthersWaitForTheCertificate) {
  auto context = requested();
  std::optional<std::string> first, second;
  spawnGetCSR(*context, first);
  spawnGetCSR(*context, second);
  settle();  // one thread: a blocking wait would hang right here
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->starts_with("-----BEGIN CERTIFICATE REQUEST-----"));
  EXPECT_FALSE(second.has_value());

  ASSERT_TRUE(context->WriteCertificate(testpki::pem(testpki::signRequest(ca_, *first).get()), "ca").ok());
  settle();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "");
  EXPECT_EQ(takeCSR(*context), "");
}

TEST_F(Enrollment, ConnectionsOnAThreadPoolAllFinish) {
  auto context = requested();
  boost::asio::thread_pool pool(2);
  std::atomic<int> withRequest{0}, withoutRequest{0};
  for (int i = 0; i < 6; ++i)
    boost::asio::co_spawn(
        pool,
        [&]() -> boost::asio::awaitable<void> {
          std::string csr = co_await context->GetCSR();
          if (csr.empty()) {
            ++withoutRequest;
            co_return;
          }
          ++withRequest;
          EXPECT_TRUE(context->WriteCertificate(testpki::pem(testpki::signRequest(ca_, csr).get()), "ca").ok());
        },
        boost::asio::detached);
  pool.join();
  EXPECT_EQ(withRequest, 1);
  EXPECT_EQ(withoutRequest, 5);
}

TEST_F(Enrollment, ReportsWhatCouldNotBeWritten) {
  struct Case {
    std::string cert, key;
    rlim_t sizeLimit;  // 0: none
    std::string message;
  };
  const std::string missing = (dir_ / "nonexistent-dir" / "file.pem").string();
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  const Case cases[] = {
      {missing, key, 0, "Failed to create certificate file '" + missing + "': open " + missing},
      // No key was requested: the empty key fits, the certificate does not.
      {cert, key, 4, "Failed to write certificate to file '" + cert + "': write " + cert},
      {cert, missing, 0, "Failed to create private key file '" + missing + "': open " + missing},
  };
  for (const auto& c : cases) {
    CertContext context(c.cert, c.key);
    std::optional<FileSizeLimit> limit;
    if (c.sizeLimit) limit.emplace(c.sizeLimit);
    auto written = context.WriteCertificate("certificate", "ca");
    limit.reset();
    ASSERT_FALSE(written.ok()) << c.message;
    EXPECT_THAT(written.error().message, testing::StartsWith(c.message + ": "));
  }
}

TEST_F(Enrollment, AWriteCutShortLeavesTheStoredPairAsItWas) {
  const testpki::Identity old = testpki::issue(ca_, {.commonName = "old"});
  const std::string oldCert = testpki::pem(old.cert.get());
  const std::string oldKey = pki::MarshalPKCS8PrivateKey(*old.key).value();
  const fs::path cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  std::ofstream(cert) << oldCert;
  std::ofstream(key) << oldKey;
  auto context = requested();
  ASSERT_TRUE(context->checkStoredKey().ok());
  const std::string issued = testpki::pem(testpki::signRequest(ca_, takeCSR(*context)).get());

  {
    FileSizeLimit limit(1024);  // the new key, about 1.7 KB, stops part-way
    auto written = context->WriteCertificate(issued, "ca");
    ASSERT_FALSE(written.ok());
    EXPECT_THAT(written.error().message, testing::StartsWith("Failed to write private key to file '" + key.string() +
                                                             "': write " + key.string() + ": File too large"));
  }
  EXPECT_EQ(readText(cert), oldCert);
  EXPECT_EQ(readText(key), oldKey);
  EXPECT_TRUE(context->checkStoredKey().ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2) << "a temporary file was left";

  // Once writing works again the new pair replaces the old one whole.
  ASSERT_TRUE(context->WriteCertificate(issued, "ca").ok());
  EXPECT_EQ(readText(cert), issued);
  EXPECT_NE(readText(key), oldKey);
  EXPECT_TRUE(context->checkStoredKey().ok());
  EXPECT_EQ(modeOf(key), 0600u);
}

TEST_F(Enrollment, AStoredKeyMustBelongToTheStoredCertificate) {
  const testpki::Identity mine = testpki::issue(ca_, {.commonName = "mine"});
  const testpki::Identity other = testpki::issue(ca_, {.commonName = "other", .serial = 2});
  const std::string myKey = pki::MarshalPKCS8PrivateKey(*mine.key).value();
  const std::string otherKey = pki::MarshalPKCS8PrivateKey(*other.key).value();
  const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
  struct Case {
    const char* name;
    std::string certText;
    std::optional<std::string> keyText;  // none: no key file
    std::string error;                   // empty: usable; else the error's beginning
  };
  const Case cases[] = {
      {"the pair", testpki::pem(mine.cert.get()), myKey, ""},
      {"another certificate's key", testpki::pem(mine.cert.get()), otherKey,
       "private key " + key + " does not match certificate " + cert},
      {"a key cut short", testpki::pem(mine.cert.get()), myKey.substr(0, myKey.size() / 2),
       "cannot read private key " + key + ": "},
      {"no key file", testpki::pem(mine.cert.get()), std::nullopt, "open " + key + ": "},
      // The validity check gives the reason for a certificate it cannot read.
      {"an unreadable certificate", "not a certificate", otherKey, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(key);
    std::ofstream(cert) << c.certText;
    if (c.keyText) std::ofstream(key) << *c.keyText;
    auto checked = CertContext(cert, key).checkStoredKey();
    if (c.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_THAT(checked.error().message, testing::StartsWith(c.error));
    }
  }
}

TEST_F(Enrollment, AFailedWriteKeepsTheOthersWaitingUntilAWriteSucceeds) {
  const fs::path later = dir_ / "later";
  CertContext context((later / "cert.pem").string(), (later / "key.pem").string());
  ASSERT_TRUE(context.RequestCertificate(pki::ParsePKIXName("CN=web1", "/", "\\").value(), {}).ok());
  ASSERT_FALSE(takeCSR(context).empty());
  std::optional<std::string> waiting;
  spawnGetCSR(context, waiting);
  settle();

  EXPECT_FALSE(context.WriteCertificate("certificate", "ca").ok());
  settle();
  EXPECT_FALSE(waiting.has_value());

  fs::create_directories(later);
  ASSERT_TRUE(context.WriteCertificate("certificate", "ca").ok());
  settle();
  EXPECT_EQ(waiting, "");
  EXPECT_EQ(readText(later / "cert.pem"), "certificate");
}

}  // namespace
}  // namespace enrollment
