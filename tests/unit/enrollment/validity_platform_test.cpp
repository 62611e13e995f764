// The validity check over real HTTP against the platform simulator: its CA list, its CRLs
// at distribution points and at the fallback path, revocation and the ways the platform's
// trust documents go wrong.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "enrollment/cert_context.hpp"
#include "logging/logging.hpp"
#include "support/sim_fixture.hpp"

namespace enrollment {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

struct Case {
  const char* name;
  json::object trust;  // how the simulator serves its trust documents and issues
  bool revoke = false;
  const char* expected = "";  // empty: the certificate is valid; else the error's beginning
};

TEST(ValidityAgainstThePlatform, Outcomes) {
  logging::SetLoggingLevel("ERROR");
  support::EmbeddedPlatform platform;
  const auto control = platform.control();
  const std::string caList = platform.publicEndpoint() + "/authorizer/api/v1/icap/cas";
  const fs::path file = fs::temp_directory_path() / ("validity-platform-" + std::to_string(::getpid()) + ".pem");

  const json::array noPoints;
  const Case cases[] = {
      {"valid, fallback CRL path", {{"crl_distribution_points", noPoints}}},
      {"valid, DER and PEM CRLs at points", {{"crl_distribution_points", {"@https", "@https-pem"}}}},
      {"http point retried over https", {{"crl_distribution_points", {"@http-retry"}}}},
      {"plain http point", {{"crl_distribution_points", {"@http"}}}},
      {"revoked", {{"crl_distribution_points", {"@https"}}}, true,
       "certificate validation failed: certificate has been revoked"},
      {"revoked, fallback CRL path", {{"crl_distribution_points", noPoints}}, true,
       "certificate validation failed: certificate has been revoked"},
      {"expired", {{"validity", "expired"}}, false, "certificate has expired"},
      {"not yet valid", {{"validity", "not_yet_valid"}}, false, "certificate is not yet valid"},
      {"empty CA list", {{"ca_list", "empty"}}, false, "cannot validate certificate: no CA certificate available"},
      {"CA list element without certificate", {{"ca_list", "missing_certificate"}}, false,
       "cannot validate certificate: failed to decode ca certs: "},
      {"CA list fails", {{"ca_list", "error"}}, false, "cannot validate certificate: failed to get ca cert"},
      {"decoy CA listed first", {{"ca_list", "decoy"}}},
      {"bad CRL signature", {{"crl", "bad_signature"}}, false, "certificate validation failed: failed to check CRL: "},
      {"CRL missing everywhere", {{"crl", "missing"}}, false, "certificate validation failed: no CRL available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object trust{{"ca_list", "ok"}, {"crl", "ok"}, {"validity", "valid"}, {"crl_distribution_points", noPoints}};
    for (const auto& [key, value] : c.trust) trust[key] = value;
    ASSERT_TRUE(control.call("POST", "/trust", trust).ok());
    auto issued = control.call("POST", "/issue");
    ASSERT_TRUE(issued.ok()) << issued.error().message;
    const auto& answer = issued->as_object();
    if (c.revoke) {
      ASSERT_TRUE(control.call("POST", "/revoke", {{"serial", answer.at("serial")}}).ok());
    }
    std::ofstream(file) << answer.at("cert").as_string().c_str();

    CertContext context(file.string(), "unused.key");
    auto checked = context.CheckCertificateValidity(caList, platform.caPem(), false);
    if (*c.expected == '\0') {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_TRUE(checked.error().message.starts_with(c.expected)) << checked.error().message;
    }
  }
  fs::remove(file);
}

}  // namespace
}  // namespace enrollment
