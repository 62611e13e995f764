/*
 * Checks a settings file and the certificate and key it names, collecting problems in a list
 * instead of stopping at the first. A file that is missing, unreadable or does not parse ends the
 * check with a single problem. Otherwise the parsed tree is searched for unknown keys and
 * out-of-range numbers, then converted to settings whose values are checked, and last comes the
 * certificate with its key. The helpers append to the shared list, so the order of the calls is
 * the order of the report.
 */
#include "settings_check.hpp"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "pki/x509.hpp"
#include "settings/keys.hpp"
#include "settings/settings_tree.hpp"

namespace icapd {
namespace {

using Problems = std::vector<SettingsProblem>;

// An empty file gives an empty string, not nullopt, so callers test the optional itself and not
// the text.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::nullopt;
  return text;
}

void requireText(Problems& problems, std::string_view key, const std::string& value) {
  if (value.empty()) problems.push_back({std::string(key), "is empty: the platform's settings file sets it"});
}

// An enabled control service needs its WebSocket endpoint.
void checkService(Problems& problems, std::string_view key, bool enabled, const std::string& endpoint) {
  if (!enabled) return;
  if (endpoint.empty()) {
    problems.push_back({std::string(key), "is empty although the service is enabled"});
  } else if (!endpoint.starts_with("wss://") && !endpoint.starts_with("ws://")) {
    problems.push_back({std::string(key), fmt::format("\"{}\" is not a WebSocket URL (wss://...)", endpoint)});
  }
}

void checkValues(Problems& problems, const settings::Settings& s) {
  requireText(problems, "olvane_public_endpoint", s.olvanePublicEndpoint);
  requireText(problems, "auth_credentials_client_id", s.authCredentialsClientId);
  requireText(problems, "auth_credentials_client_secret", s.authCredentialsClientSecret);
  requireText(problems, "certificate_file", s.certificateFile);
  requireText(problems, "private_key_file", s.privateKeyFile);
  // With both services off this is the one problem reported about them: checkService returns early
  // for a disabled service, so its empty endpoint adds nothing.
  if (!s.olvaneRdpProxyEnabled && !s.olvaneRdpMitmEnabled)
    problems.push_back({"olvane_rdp_proxy_enabled", "no control service is enabled (nor olvane_rdp_mitm_enabled)"});
  checkService(problems, "olvane_instance_rdp_proxy_endpoint", s.olvaneRdpProxyEnabled, s.olvaneInstanceRdpProxyEndpoint);
  checkService(problems, "olvane_instance_rdp_mitm_endpoint", s.olvaneRdpMitmEnabled, s.olvaneInstanceRdpMitmEndpoint);
  if (s.shared.auditEventFormat == "cef" && s.shared.syslogProtocol.empty())
    problems.push_back({"shared.audit_event_format", "cef needs shared.syslog_protocol"});
  // The trust anchors file is optional, so an empty name passes. A named file is only opened and
  // read here; its contents are not parsed.
  if (!s.tls.trustAnchorsFile.empty() && !readFile(s.tls.trustAnchorsFile))
    problems.push_back({"tls.trust_anchors_file", fmt::format("{} cannot be read", s.tls.trustAnchorsFile)});
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

std::unique_ptr<EVP_PKEY, PkeyFree> parsePrivateKey(const std::string& pem) {
  // The BIO reads straight from pem's buffer without copying it, so pem has to stay alive and
  // unchanged until the key is parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return nullptr;
  return std::unique_ptr<EVP_PKEY, PkeyFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

void checkValidity(Problems& problems, const std::string& file, X509& certificate,
                   std::chrono::system_clock::time_point now) {
  // X509_cmp_time gives 1 for a certificate time later than `at` and -1 for one earlier or equal.
  // With `at` at noon on 10 May, a notBefore of 11 May gives 1 (not valid yet) and a notAfter of 9
  // May gives -1 (expired).
  std::time_t at = std::chrono::system_clock::to_time_t(now);
  if (X509_cmp_time(X509_get0_notBefore(&certificate), &at) > 0)
    problems.push_back({"certificate_file", fmt::format("{} is not valid yet", file)});
  if (X509_cmp_time(X509_get0_notAfter(&certificate), &at) < 0)
    problems.push_back({"certificate_file", fmt::format("{} has expired: restart the daemon to renew it", file)});
}

// A missing certificate is no problem (enrolment requests one); one that is there must be
// usable with its key.
void checkCertificate(Problems& problems, const settings::Settings& s, std::chrono::system_clock::time_point now) {
  // An empty name returns silently because checkValues has already reported it; the same goes for
  // the key file's name further down.
  if (s.certificateFile.empty() || !std::filesystem::exists(s.certificateFile)) return;
  auto certificateText = readFile(s.certificateFile);
  if (!certificateText) {
    problems.push_back({"certificate_file", fmt::format("{} cannot be read", s.certificateFile)});
    return;
  }
  auto certificates = pki::ParseCertificatesPEM(*certificateText);
  if (certificates.empty()) {
    problems.push_back({"certificate_file", fmt::format("{} holds no PEM certificate", s.certificateFile)});
    return;
  }
  // The first certificate in the file is the one checked, here for its dates and below against the
  // key. An expired one does not end the check, so a wrong key is reported in the same run.
  checkValidity(problems, s.certificateFile, *certificates.front(), now);
  if (s.privateKeyFile.empty()) return;
  auto keyText = readFile(s.privateKeyFile);
  // Once the certificate exists, a missing key is a problem: the certificate is of no use without
  // it.
  if (!keyText) {
    problems.push_back({"private_key_file", fmt::format("{} is missing or cannot be read", s.privateKeyFile)});
    return;
  }
  auto key = parsePrivateKey(*keyText);
  if (!key) {
    problems.push_back({"private_key_file", fmt::format("{} holds no PEM private key", s.privateKeyFile)});
  } else if (X509_check_private_key(certificates.front().get(), key.get()) != 1) {
    problems.push_back({"private_key_file", fmt::format("{} does not belong to {}", s.privateKeyFile, s.certificateFile)});
  }
}

}  // namespace

std::vector<SettingsProblem> CheckSettingsFile(const std::filesystem::path& file,
                                               std::chrono::system_clock::time_point now) {
  Problems problems;
  // Builds the result for a failure that leaves nothing further to check: one problem with an
  // empty key.
  auto whole = [](std::string message) { return Problems{SettingsProblem{"", std::move(message)}}; };
  if (!std::filesystem::exists(file)) return whole(fmt::format("{} is missing", file.string()));
  // Read once just to tell an unreadable file apart from one that opens but does not parse, which
  // fails below with the parser's own message.
  if (!readFile(file.string())) return whole(fmt::format("{} cannot be read", file.string()));
  auto tree = settings::ReadSettingsFile(file);
  if (!tree) return whole(tree.error().message);
  for (const std::string& key : settings::unknownKeys(*tree)) problems.push_back({key, "unknown setting"});
  for (const settings::Clamped& number : settings::clampedNumbers(*tree))
    problems.push_back({std::string(number.key), fmt::format("{} is out of range ({} to {})", number.given,
                                                             number.range.min, number.range.max)});
  // Unknown keys and out-of-range numbers do not stop the check; the remaining values are still
  // converted and examined.
  const settings::Settings values = settings::settingsFrom(*tree);
  checkValues(problems, values);
  checkCertificate(problems, values, now);
  return problems;
}

}  // namespace icapd
