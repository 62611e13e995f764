#include "control/cred_cache.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/logging.hpp"
#include "support/captured_stderr.hpp"

namespace control {
namespace {

model::WebServiceObject service(const std::string& address, const std::string& key) {
  model::WebServiceObject s;
  s.Address = address;
  s.RandomKey = key;
  s.Hostname = "https://elsewhere";
  return s;
}

TEST(StripUrlPath, KeepsSchemeAndHostOnly) {
  struct Case {
    const char* address;
    const char* expected;
  } cases[] = {
      {"https://Portal.EXAMPLE:8443/login?x=1", "https://Portal.EXAMPLE"},
      {"HTTP://192.0.2.5/", "http://192.0.2.5"},
      {"https://[2001:db8::1]:443/a", "https://2001:db8::1"},
      {"https://user:pw@portal.example:/a#frag", "https://portal.example"},
      {"portal.example/login", "://"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripUrlPath(c.address), c.expected) << c.address;
}

TEST(StripUrlPath, UnparsableAddressYieldsAHostnameNoUriCanStartWith) {
  for (const char* address : {"::bad", "https://[::1/", "http://exa mple.com/", "http://%zz/"}) {
    std::string hostname = stripUrlPath(address);
    EXPECT_EQ(hostname, kUnparsableHostname) << address;
    EXPECT_FALSE(hostname.empty());
    EXPECT_EQ(hostname.front(), ' ');
  }
}

class CredCacheTest : public ::testing::Test {
 protected:
  CredCache cache;
};

TEST_F(CredCacheTest, UnknownSessionHasNothing) {
  auto [list, found] = cache.GetCredentials("nobody");
  EXPECT_FALSE(found);
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(cache.announcer("nobody"));
}

TEST_F(CredCacheTest, StoresListsWithHostnameFromAddress) {
  cache.SetCredentials("s1", {service("https://portal.example/login", "k1"), service("::bad", "k2")});
  auto [list, found] = cache.GetCredentials("s1");
  ASSERT_TRUE(found);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Hostname, "https://portal.example");
  EXPECT_EQ(list[0].RandomKey, "k1");
  EXPECT_EQ(list[1].Hostname, kUnparsableHostname);  // stored all the same
  EXPECT_EQ(list[1].RandomKey, "k2");

  cache.SetCredentials("s1", {service("https://other.example", "k3")});
  auto [replaced, stillFound] = cache.GetCredentials("s1");
  ASSERT_TRUE(stillFound);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].RandomKey, "k3");

  cache.SetCredentials("s2", {});
  auto [empty, emptyFound] = cache.GetCredentials("s2");
  EXPECT_TRUE(emptyFound);
  EXPECT_TRUE(empty.empty());
}

TEST_F(CredCacheTest, ListsAndAnnouncersLiveApart) {
  const auto announcedAt = [&](const std::string& sessionID) {
    const auto announcer = cache.announcer(sessionID);
    return announcer ? std::optional(announcer->serviceInstance) : std::nullopt;
  };
  cache.SetCredentials("s", {service("https://portal.example", "k")});
  cache.setAnnouncer("s", {{}, {"rdp-proxy", "1"}});
  cache.setAnnouncer("s", {{}, {"rdp-mitm", "1"}});  // the last announcement wins
  EXPECT_EQ(announcedAt("s"), (ServiceInstance{"rdp-mitm", "1"}));

  cache.ClearCredentials("s");
  EXPECT_FALSE(cache.GetCredentials("s").second);
  EXPECT_EQ(announcedAt("s"), (ServiceInstance{"rdp-mitm", "1"}));

  cache.SetCredentials("s", {});
  cache.forgetAnnouncer("s");
  EXPECT_EQ(announcedAt("s"), std::nullopt);
  EXPECT_TRUE(cache.GetCredentials("s").second);
}

TEST_F(CredCacheTest, LogsClearingAndUnparsableAddresses) {
  logging::SetLoggingLevel("DEBUG");
  ::testing::internal::CaptureStderr();
  cache.ClearCredentials("never-announced");
  cache.SetCredentials("s", {service("::bad", "k")});
  std::string log = ::support::capturedStderr();
  logging::SetLoggingLevel("INFO");
  EXPECT_NE(log.find("Clearing web credentials for containerSession never-announced"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] "), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to parse url: "), std::string::npos) << log;
}

}  // namespace
}  // namespace control
