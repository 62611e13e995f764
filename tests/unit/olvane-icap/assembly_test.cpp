/*
 * Checks the pure functions that turn settings into what other parts are given: the URLs for the
 * CA list and the status page, the certificate subject, and the parameters of the control client
 * and the HA resolver. Each test calls a function directly and compares its result, with no
 * network involved. The parameter tests start from the default settings and overwrite selected
 * fields, so a value that is not passed on shows up as a difference.
 */
#include <gtest/gtest.h>

#include "assembly.hpp"
#include "pki/x509.hpp"
#include "settings/keys.hpp"

namespace icapd {
namespace {

TEST(Assembly, CaListUrlJoinsAndCleansTheEndpointPath) {
  struct Case {
    const char* endpoint;
    const char* expected;
  };
  // The endpoint's own path is kept and cleaned before the fixed path is added. In the last row
  // the double slash shrinks to one, "." disappears and "b/.." cancels out, which leaves /a.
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
  // A space in the host makes the URL unparsable, which must come back as an error result.
  EXPECT_FALSE(caListUrl("https://olvane example/").ok());
}

TEST(Assembly, StatusUrlIsPlainFormattingSoATrailingSlashDoubles) {
  EXPECT_EQ(haStatusUrl("https://olvane.example/", "rdp-proxy"), "https://olvane.example//rdp-proxy/api/v1/status");
  EXPECT_EQ(haStatusUrl("https://olvane.example", "rdp-mitm"), "https://olvane.example/rdp-mitm/api/v1/status");
}

TEST(Assembly, SubjectKeepsProxyAndHostNameInOneCommonName) {
  // The subject separates its parts with "/", the same character that joins proxy and host name.
  // The joining slash must therefore survive parsing, or host7 would be split off from the common
  // name.
  auto name = pki::ParsePKIXName(certificateSubject("web1", "host7"), "/", "\\");
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(name->CommonName, "web1/host7");
  EXPECT_EQ(name->OrganizationalUnit, std::vector<std::string>{"Olvane ICAP"});
  // Without a host name the joining slash is dropped too, so the common name is the proxy name
  // alone.
  EXPECT_EQ(certificateSubject("web1", ""), "OU=Olvane ICAP/CN=web1");
}

// The settings each part receives: a value that goes astray here would only show against
// a real platform.
TEST(Assembly, ConnectionsAndResolversReceiveTheirSettings) {
  settings::Settings values = settings::defaults();
  values.apiCaCrt = "ca pem";
  values.authCredentialsClientId = "id";
  values.authCredentialsClientSecret = "secret";
  values.targetBlacklist = "10.0.0.0/8";
  values.wsKeepaliveIntervalSec = 30;
  // The list is split at each comma with nothing trimmed or dropped, so the expected names keep
  // the space before "other" and end with an empty one for the trailing comma.
  values.knownLbCookies = "LB, other,";
  values.maxInstances = 5;  // not the default, which a forgotten assignment would also give
  values.tls = {.insecure = true, .trustAnchorsFile = "/bundle.pem"};

  // The parameters hold a pointer to this cache, as the address check below shows, so the cache
  // has to outlive whatever uses them.
  control::CredCache cache;
  const control::ClientParameters client = clientParameterTemplate(values, cache);
  EXPECT_EQ(client.TrustAnchorCertificate, "ca pem");
  EXPECT_TRUE(client.TLSInsecure);
  EXPECT_EQ(client.WsKeepAliveInterval, std::chrono::seconds(30));
  EXPECT_EQ(client.ClientID, "id");
  EXPECT_EQ(client.ClientSecret, "secret");
  EXPECT_EQ(client.TargetBlacklist, "10.0.0.0/8");
  EXPECT_EQ(client.CredCache, &cache);

  const ha::Params resolver = haResolverParameters(values, "https://olvane.example/rdp-proxy/api/v1/status");
  EXPECT_EQ(resolver.APIEndPoint, "https://olvane.example/rdp-proxy/api/v1/status");
  EXPECT_EQ(resolver.TrustAnchorCertificate, "ca pem");
  EXPECT_TRUE(resolver.TLSInsecure);
  EXPECT_EQ(resolver.TrustAnchorsFile, "/bundle.pem");
  EXPECT_EQ(resolver.KnownCookies, (std::vector<std::string>{"LB", " other", ""}));
  EXPECT_EQ(resolver.MaxInstances, 5);
}

// An empty setting is no list at all, so the resolver refuses to start without names.
TEST(Assembly, EmptyCookieSettingGivesNoCookieNames) {
  settings::Settings values = settings::defaults();
  values.knownLbCookies = "";
  EXPECT_TRUE(haResolverParameters(values, "https://olvane.example/status").KnownCookies.empty());
  // A lone comma is not an empty setting: it separates two empty names, and both are kept.
  values.knownLbCookies = ",";
  EXPECT_EQ(haResolverParameters(values, "https://olvane.example/status").KnownCookies,
            (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace icapd
