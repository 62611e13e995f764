#include "settings_check.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include <cstdlib>

namespace icapd {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

std::string keyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string text = bioText(bio);
  BIO_free(bio);
  return text;
}

// A self-signed certificate for `key`, valid from `from` to `to` seconds around now.
std::string certificatePem(EVP_PKEY* key, long from, long to) {
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), from);
  X509_gmtime_adj(X509_getm_notAfter(cert), to);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("proxy"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string text = bioText(bio);
  BIO_free(bio);
  X509_free(cert);
  return text;
}

fs::path makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "settings-check-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

class SettingsCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    key_ = newKey();
    otherKey_ = newKey();
  }
  void TearDown() override {
    EVP_PKEY_free(key_);
    EVP_PKEY_free(otherKey_);
    fs::remove_all(dir_);
  }

  // A file a start accepts, followed by `extra` lines (a later key replaces an earlier one
  // only in separate tables, so each case writes keys the base leaves out or replaces
  // through `base`).
  std::string settingsText(const std::string& base, const std::string& extra = "") const {
    return base + "certificate_file = \"" + (dir_ / "proxy.crt").string() + "\"\n" + "private_key_file = \"" +
           (dir_ / "proxy.key").string() + "\"\n" + extra;
  }

  std::vector<SettingsProblem> check(const std::string& text) {
    write(dir_ / "web-proxy-config.toml", text);
    return CheckSettingsFile(dir_ / "web-proxy-config.toml", Clock::now());
  }

  static std::vector<std::string> keysOf(const std::vector<SettingsProblem>& problems) {
    std::vector<std::string> keys;
    for (const auto& p : problems) keys.push_back(p.key);
    return keys;
  }

  fs::path dir_;
  EVP_PKEY* key_ = nullptr;
  EVP_PKEY* otherKey_ = nullptr;
};

const std::string kGood =
    "olvane_public_endpoint = \"https://platform.example\"\n"
    "auth_credentials_client_id = \"proxy-1\"\n"
    "auth_credentials_client_secret = \"s3cret\"\n"
    "olvane_rdp_proxy_enabled = true\n"
    "olvane_instance_rdp_proxy_endpoint = \"wss://platform.example/rdp-proxy\"\n";

TEST_F(SettingsCheck, AGoodFileWithOrWithoutItsCertificatePasses) {
  EXPECT_EQ(check(settingsText(kGood)), std::vector<SettingsProblem>{});  // enrolment makes the pair
  write(dir_ / "proxy.crt", certificatePem(key_, -60, 3600));
  write(dir_ / "proxy.key", keyPem(key_));
  EXPECT_EQ(check(settingsText(kGood)), std::vector<SettingsProblem>{});
}

TEST_F(SettingsCheck, EveryProblemIsReportedWithItsKey) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> keys;
  };
  const std::string noSecret =
      "olvane_public_endpoint = \"https://platform.example\"\nauth_credentials_client_id = \"proxy-1\"\n"
      "olvane_rdp_proxy_enabled = true\nolvane_instance_rdp_proxy_endpoint = \"wss://p.example/x\"\n";
  const Case cases[] = {
      {"unknown key", settingsText(kGood, "olvane_rdp_proxy_enabeld = true\n"), {"olvane_rdp_proxy_enabeld"}},
      {"secret missing", settingsText(noSecret), {"auth_credentials_client_secret"}},
      {"no service", settingsText("olvane_public_endpoint = \"https://p\"\nauth_credentials_client_id = \"a\"\n"
                                  "auth_credentials_client_secret = \"b\"\n"),
       {"olvane_rdp_proxy_enabled"}},
      {"endpoint not a WebSocket URL",
       settingsText("olvane_public_endpoint = \"https://p\"\nauth_credentials_client_id = \"a\"\n"
                    "auth_credentials_client_secret = \"b\"\nolvane_rdp_proxy_enabled = true\n"
                    "olvane_instance_rdp_proxy_endpoint = \"https://p/rdp\"\n"),
       {"olvane_instance_rdp_proxy_endpoint"}},
      {"number out of range", settingsText(kGood, "max_instances = -5\n"), {"max_instances"}},
      {"no certificate paths, several problems at once", kGood + "bogus = 1\n",
       {"bogus", "certificate_file", "private_key_file"}},
      {"cef without syslog", settingsText(kGood, "[shared]\naudit_event_format = \"cef\"\n"),
       {"shared.audit_event_format"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keysOf(check(c.text)), c.keys) << c.name;
}

TEST_F(SettingsCheck, AStoredCertificateMustBeValidAndMatchItsKey) {
  struct Case {
    std::string name;
    std::string certificate;
    std::string key;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"expired", certificatePem(key_, -7200, -3600), keyPem(key_), {"certificate_file"}},
      {"not yet valid", certificatePem(key_, 3600, 7200), keyPem(key_), {"certificate_file"}},
      {"key of another certificate", certificatePem(key_, -60, 3600), keyPem(otherKey_), {"private_key_file"}},
      {"key missing", certificatePem(key_, -60, 3600), "", {"private_key_file"}},
      {"not PEM", "garbage\n", keyPem(key_), {"certificate_file"}},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "proxy.key");
    write(dir_ / "proxy.crt", c.certificate);
    if (!c.key.empty()) write(dir_ / "proxy.key", c.key);
    EXPECT_EQ(keysOf(check(settingsText(kGood))), c.keys) << c.name;
  }
}

TEST_F(SettingsCheck, AFileThatCannotBeReadIsOneProblem) {
  EXPECT_EQ(keysOf(CheckSettingsFile(dir_ / "absent.toml", Clock::now())), std::vector<std::string>{""});
  auto unparsable = check("this is = = not toml\n");
  ASSERT_EQ(unparsable.size(), 1u);
  EXPECT_EQ(unparsable[0].key, "");
  EXPECT_FALSE(unparsable[0].message.empty());
}

}  // namespace
}  // namespace icapd
