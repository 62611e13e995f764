#include <gtest/gtest.h>

#include "assembly.hpp"
#include "secsh/x509.hpp"

namespace icapd {
namespace {

TEST(Assembly, CaListUrlJoinsAndCleansTheEndpointPath) {
  struct Case {
    const char* endpoint;
    const char* expected;
  };
  const Case cases[] = {
      {"https://olvane.example", "https://olvane.example/authorizer/api/v1/icap/cas"},
      {"https://olvane.example/", "https://olvane.example/authorizer/api/v1/icap/cas"},
      {"https://olvane.example:8443/base/", "https://olvane.example:8443/base/authorizer/api/v1/icap/cas"},
      {"https://olvane.example//a/./b/../", "https://olvane.example/a/authorizer/api/v1/icap/cas"},
  };
  for (const auto& c : cases) {
    auto url = caListUrl(c.endpoint);
    ASSERT_TRUE(url.ok()) << c.endpoint;
    EXPECT_EQ(*url, c.expected) << c.endpoint;
  }
  EXPECT_FALSE(caListUrl("https://olvane example/").ok());
}

TEST(Assembly, StatusUrlIsPlainFormattingSoATrailingSlashDoubles) {
  EXPECT_EQ(haStatusUrl("https://olvane.example/", "rdp-proxy"), "https://olvane.example//rdp-proxy/api/v1/status");
  EXPECT_EQ(haStatusUrl("https://olvane.example", "rdp-mitm"), "https://olvane.example/rdp-mitm/api/v1/status");
}

TEST(Assembly, SubjectKeepsProxyAndHostNameInOneCommonName) {
  auto name = secsh::ParsePKIXName(certificateSubject("web1", "host7"), "/", "\\");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->CommonName, "web1/host7");
  EXPECT_EQ(name->OrganizationalUnit, std::vector<std::string>{"Olvane ICAP"});
  EXPECT_EQ(certificateSubject("web1", ""), "OU=Olvane ICAP/CN=web1");
}

}  // namespace
}  // namespace icapd
