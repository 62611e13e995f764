#include "enrollment/cert_context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "logging/logging.hpp"
#include "enrollment/crl.hpp"
#include "test_pki.hpp"
#include "support/captured_stderr.hpp"

namespace enrollment {
namespace {

namespace fs = std::filesystem;

const std::string kCas = "https://platform.test/base/authorizer/api/v1/icap/cas";
const std::string kFallback = kCas + "/17/crl";

// An answer of the fake platform: a document, or a transport failure when status is 0.
struct Route {
  unsigned status;
  std::string body;
};

class FakeFetcher : public HttpFetcher {
 public:
  FakeFetcher(const std::map<std::string, Route>& routes, std::vector<std::string>& requested)
      : routes_(routes), requested_(requested) {}

  common::Result<FetchedDocument> Get(boost::urls::url_view url) override {
    requested_.emplace_back(url.buffer());
    auto route = routes_.find(std::string(url.buffer()));
    if (route == routes_.end()) return FetchedDocument{404, "404 Not Found", ""};
    if (route->second.status == 0) return common::fail("dial tcp: connection refused");
    return FetchedDocument{route->second.status, std::to_string(route->second.status) + " Whatever", route->second.body};
  }

 private:
  const std::map<std::string, Route>& routes_;
  std::vector<std::string>& requested_;
};

std::string caEntry(const std::string& id, X509* cert) {
  return fmt::format(R"({{"id":"{}","group_id":"g","type":"x509","size":2048,"public_key":"","public_key_string":"",)"
                     R"("x509_certificate":"{}"}})",
                     id, testpki::base64(testpki::der(cert)));
}

// A platform PKI: a root (the TLS trust anchor) and an issuing intermediate with id 17.
struct Pki {
  testpki::Identity root = testpki::makeRoot("platform root");
  testpki::Identity issuing = testpki::issue(root, {.commonName = "icap issuing CA", .serial = 2, .ca = true});
  testpki::Identity stranger = testpki::makeRoot("stranger");
  // Same name and key as the issuing CA, but not allowed to sign certificates.
  pki::Certificate notCa =
      testpki::issue(root, {.commonName = "icap issuing CA", .serial = 3, .keyUsage = "digitalSignature"},
                     issuing.key.get()).cert;
  std::string caList = "[" + caEntry("1", root.cert.get()) + "," + caEntry("17", issuing.cert.get()) + "]";
  std::string goodCrl = testpki::makeCrl(issuing, {99});
  std::string revokingCrl = testpki::makeCrl(issuing, {99, 7});
};

const Pki& pki() {
  static const Pki instance;
  return instance;
}

struct Case {
  std::string name;
  testpki::CertProfile profile;  // the client certificate, serial 7, issued by the intermediate
  std::map<std::string, Route> routes;
  std::string expected;  // empty: the certificate is usable
  std::vector<std::string> requests;
  std::string logged = "";
  bool prefix = false;  // expected is only the start of the error text
  bool selfSigned = false;
  std::string anchors = testpki::pem(pki().root.cert.get());
};

std::vector<Case> cases() {
  const Pki& p = pki();
  const Route list{200, p.caList};
  const Route good{200, p.goodCrl};
  const testpki::CertProfile plain{.serial = 7};
  auto withPoints = [](std::vector<std::string> urls) { return testpki::CertProfile{.serial = 7, .crlUrls = std::move(urls)}; };
  return {
      {"expired", {.notAfterSeconds = -10, .serial = 7}, {}, "certificate has expired", {}},
      {"not yet valid", {.notBeforeSeconds = 3600, .serial = 7}, {}, "certificate is not yet valid", {}},
      {"self signed", plain, {}, "certificate is self signed", {}, "", false, true},
      {"no trust anchors", plain, {}, "cannot validate certificate: no trust anchors", {}, "", false, false, ""},
      {"CA list unreachable", plain, {{kCas, {0, ""}}},
       "cannot validate certificate: failed to get ca certs: dial tcp: connection refused", {kCas}},
      {"CA list status", plain, {{kCas, {503, ""}}}, "cannot validate certificate: failed to get ca cert: 503 Whatever", {kCas}},
      {"empty CA list", plain, {{kCas, {200, ""}}}, "cannot validate certificate: no CA certificate available", {kCas}},
      {"element without certificate", plain, {{kCas, {200, R"([{"id":"5","size":1}])"}}},
       "cannot validate certificate: failed to decode ca certs: ", {kCas}, "", true},
      {"size not a number", plain, {{kCas, {200, R"([{"id":"5","size":"big"}])"}}},
       "cannot validate certificate: failed to decode ca certs: ", {kCas}, "", true},
      {"no issuer", plain, {{kCas, {200, "[" + caEntry("9", p.stranger.cert.get()) + "]"}}},
       "cannot validate certificate: no CA certificate available", {kCas}},
      {"issuer may not sign", plain, {{kCas, {200, "[" + caEntry("17", p.notCa.get()) + "]"}}},
       "cannot validate certificate: no CA certificate available", {kCas}},
      {"fallback CRL for the issuer id", plain, {{kCas, list}, {kFallback, good}}, "", {kCas, kFallback}},
      {"no CRL at all", plain, {{kCas, list}}, "certificate validation failed: no CRL available", {kCas, kFallback}},
      {"http point retried over https", withPoints({"http://crl.test/i.crl"}),
       {{kCas, list}, {"http://crl.test/i.crl", {0, ""}}, {"https://crl.test/i.crl", good}},
       "", {kCas, "http://crl.test/i.crl", "https://crl.test/i.crl"}},
      {"ldap point skipped", withPoints({"ldap://dir.test/cn=crl"}), {{kCas, list}, {kFallback, good}}, "",
       {kCas, kFallback}},
      // The first point's CRL would revoke; the failing second point discards it.
      {"first point good, second failing", withPoints({"https://crl.test/a.crl", "https://crl.test/b.crl"}),
       {{kCas, list}, {"https://crl.test/a.crl", {200, p.revokingCrl}}, {kFallback, good}},
       "", {kCas, "https://crl.test/a.crl", "https://crl.test/b.crl", kFallback}, "[ERROR] failed to fetch CRL: 404 Not Found"},
      {"undecodable CRL at a point", withPoints({"https://crl.test/a.crl"}),
       {{kCas, list}, {"https://crl.test/a.crl", {200, "garbage"}}, {kFallback, good}},
       "", {kCas, "https://crl.test/a.crl", kFallback}, "[ERROR] failed to decode CRL: "},
      {"bad CRL signature", plain, {{kCas, list}, {kFallback, {200, testpki::makeCrl(p.issuing, {}, p.stranger.key.get())}}},
       "certificate validation failed: failed to check CRL: ", {kCas, kFallback}, "", true},
      {"revoked", withPoints({"https://crl.test/a.crl"}), {{kCas, list}, {"https://crl.test/a.crl", {200, p.revokingCrl}}},
       "certificate validation failed: certificate has been revoked", {kCas, "https://crl.test/a.crl"}},
      {"valid with a PEM CRL", withPoints({"https://crl.test/a.crl"}),
       {{kCas, list}, {"https://crl.test/a.crl", {200, testpki::makeCrl(p.issuing, {99}, nullptr, true)}}},
       "", {kCas, "https://crl.test/a.crl"}},
  };
}

TEST(CheckCertificateValidity, Outcomes) {
  const fs::path file = fs::temp_directory_path() / ("certs_validity_" + std::to_string(::getpid()) + ".pem");
  logging::SetLoggingLevel("INFO");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto cert = c.selfSigned ? testpki::selfSigned(c.profile) : testpki::issue(pki().issuing, c.profile);
    std::ofstream(file) << testpki::pem(cert.cert.get());

    std::vector<std::string> requested;
    size_t anchorCount = 0;
    FetcherFactory factory = [&](const std::vector<pki::Certificate>& anchors,
                                 bool) -> common::Result<std::unique_ptr<HttpFetcher>> {
      anchorCount = anchors.size();
      return std::unique_ptr<HttpFetcher>(std::make_unique<FakeFetcher>(c.routes, requested));
    };
    CertContext context(file.string(), "unused-key.pem");
    testing::internal::CaptureStderr();
    auto checked = context.CheckCertificateValidity(kCas, c.anchors, false, factory);
    const std::string log = support::capturedStderr();

    if (c.expected.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok());
      if (c.prefix) {
        EXPECT_TRUE(checked.error().message.starts_with(c.expected)) << checked.error().message;
      } else {
        EXPECT_EQ(checked.error().message, c.expected);
      }
    }
    EXPECT_EQ(requested, c.requests);
    if (!c.requests.empty()) {
      EXPECT_EQ(anchorCount, 1u);
    }
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
  }
  fs::remove(file);
}

TEST(CheckCertificateValidity, FileRules) {
  const fs::path file = fs::temp_directory_path() / ("certs_file_" + std::to_string(::getpid()) + ".pem");
  const std::string anchors = testpki::pem(pki().root.cert.get());
  FetcherFactory unused = [](const auto&, bool) -> common::Result<std::unique_ptr<HttpFetcher>> {
    return common::fail("no request expected");
  };
  struct FileCase {
    std::string content;
    std::string expectedStart;
  };
  const FileCase fileCases[] = {
      {"not pem at all", "not in pem format"},
      {"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + anchors, "not in pem format"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "x509: malformed certificate"},
  };
  for (const auto& c : fileCases) {
    std::ofstream(file) << c.content;
    auto checked = CertContext(file.string(), "").CheckCertificateValidity(kCas, anchors, false, unused);
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().message.starts_with(c.expectedStart)) << checked.error().message;
  }
  fs::remove(file);
  auto missing = CertContext(file.string(), "").CheckCertificateValidity(kCas, anchors, false, unused);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + file.string() + ": No such file or directory");
}

TEST(CleanJoin, JoinsLikeAPathJoin) {
  EXPECT_EQ(cleanJoin({"/base/cas/", "17", "crl"}), "/base/cas/17/crl");
  EXPECT_EQ(cleanJoin({"", "17", "crl"}), "17/crl");
  EXPECT_EQ(cleanJoin({"/a//b/./c/..", "x"}), "/a/b/x");
  EXPECT_EQ(cleanJoin({"/", "..", "crl"}), "/crl");
  EXPECT_EQ(fallbackCrlUrl(boost::urls::url_view("https://p.test"), "17").buffer(), "https://p.test/17/crl");
}

}  // namespace
}  // namespace enrollment
