// The resolver against the simulator's cookie-pinning balancer. Every case gets a fresh
// balancer, so its round robin starts at the first instance.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "ha/resolver.hpp"
#include "logging/logging.hpp"
#include "support/log_capture.hpp"
#include "support/pem_blocks.hpp"
#include "support/sim_fixture.hpp"

namespace ha {
namespace {

namespace asio = boost::asio;
using Answer = std::optional<https::Cookie>;

template <class T>
T runSync(asio::awaitable<T> op) {
  asio::io_context ioc;
  std::optional<T> outcome;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { outcome.emplace(co_await std::move(op)); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  ioc.run();
  return std::move(*outcome);
}

// The simulator with `instances` behind its balancer, pinning with the cookie `lbCookie`
// (none: no pinning, no cookies).
class Balancer {
 public:
  explicit Balancer(std::vector<std::string> instances, std::string lbCookie = "LB")
      : platform_(options(std::move(instances), std::move(lbCookie))) {}

  Params ParamsFor(std::vector<std::string> knownCookies = {"LB"}) const {
    return Params{.APIEndPoint = platform_.publicEndpoint() + "/rdp-proxy/api/v1/status",
                  .TrustAnchorCertificate = platform_.caPem(),
                  .TLSInsecure = false,
                  .KnownCookies = std::move(knownCookies),
                  .MaxInstances = 16};
  }
  std::string UntrustedCa() const { return platform_.untrustedCaPem(); }
  std::uint16_t HttpPort() const { return platform_.ports().http; }

  void Misbehave(const boost::json::object& settings) const {
    auto done = platform_.control().misbehave(settings);
    ASSERT_TRUE(done.ok()) << done.error().message;
  }

  size_t StatusRequests() const {
    auto state = platform_.control().state();
    if (!state) throw std::runtime_error(state.error().message);
    size_t count = 0;
    for (const auto& request : state->at("requests").as_array())
      if (request.at("target").as_string().ends_with("/api/v1/status")) ++count;
    return count;
  }

 private:
  static sim::Options options(std::vector<std::string> instances, std::string lbCookie) {
    sim::Options options;
    options.instances = std::move(instances);
    options.lbCookie = std::move(lbCookie);
    return options;
  }

  support::EmbeddedPlatform platform_;
};

std::shared_ptr<HAResolver> makeResolver(Params params) {
  auto resolver = NewHAResolver(std::move(params));
  if (!resolver) throw std::runtime_error(resolver.error().message);
  return *resolver;
}

class ResolverTest : public testing::Test {
 protected:
  void SetUp() override { logging::SetLoggingLevel("DEBUG"); }
  void TearDown() override { logging::SetLoggingLevel("INFO"); }
};

struct ResolutionCase {
  const char* name;
  std::vector<std::string> instances;
  std::string lbCookie;
  std::vector<boost::json::object> misbehaviour;
  std::vector<std::string> knownCookies;
  std::optional<Instances> expected;  // none: the resolution fails with "Resolve found conflicting HA instances"
  std::vector<std::string> logged;
};

TEST_F(ResolverTest, ResolutionCollectsOneCookiePerInstance) {
  const std::vector<ResolutionCase> cases = {
      {"two instances with their own cookies", {"a", "b"}, "LB", {}, {"LB"},
       Instances{{"a", https::Cookie{"LB", "sim-a"}}, {"b", https::Cookie{"LB", "sim-b"}}},
       {"AppID 'a' is already resolved", "Resolved appID 'b' cookie 'LB=sim-b'", "Resolved 2 HA instances"}},
      {"an instance the balancer cannot pin", {"app-1"}, "", {}, {"LB"}, Instances{{"app-1", std::nullopt}},
       {"Resolved 1 HA instances"}},
      {"one cookie reaching two instances pins neither", {"a", "b"}, "LB", {{{"balancer_cookie", "shared"}}}, {"LB"},
       Instances{}, {"LB cookie for appID 'b' conflicts with appID 'a' cookie 'LB=shared'"}},
      {"an answer without cookie after a resolved one", {"a", "b"}, "LB",
       {{{"instance", "b"}, {"balancer_cookie", ""}}}, {"LB"}, std::nullopt,
       {"Resolve found conflicting HA instances"}},
      {"names differing in letter case do not match", {"app-1"}, "LB", {}, {"lb"}, Instances{{"app-1", std::nullopt}},
       {"Unknown cookie 'LB=sim-app-1', ignoring"}},
      {"names keep blanks after the commas", {"app-1"}, "LB", {}, {"X", " LB"}, Instances{{"app-1", std::nullopt}}, {}},
      {"a status document that is not JSON is skipped", {"a", "b"}, "LB",
       {{{"instance", "b"}, {"status", "garbage"}}}, {"LB"}, Instances{{"a", https::Cookie{"LB", "sim-a"}}},
       {"Content: this is not json"}},
      {"a failing status request is skipped", {"a", "b"}, "LB", {{{"instance", "b"}, {"status", "error"}}}, {"LB"},
       Instances{{"a", https::Cookie{"LB", "sim-a"}}}, {"Request failed with status 503 Service Unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Balancer balancer(c.instances, c.lbCookie);
    for (const auto& settings : c.misbehaviour) balancer.Misbehave(settings);
    auto resolver = makeResolver(balancer.ParamsFor(c.knownCookies));

    support::LogCapture log;
    auto resolved = runSync(resolver->ResolveHAInstances());
    if (c.expected) {
      ASSERT_TRUE(resolved.ok()) << resolved.error().message;
      EXPECT_EQ(*resolved, *c.expected);
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_EQ(resolved.error().message, "Resolve found conflicting HA instances");
    }
    for (const auto& line : c.logged) EXPECT_TRUE(log.contains(line)) << line << "\n" << log.text();
    // Exactly MaxInstances requests, unless the resolution failed on the second answer.
    EXPECT_EQ(balancer.StatusRequests(), c.expected ? 16u : 2u);
  }
}

TEST_F(ResolverTest, TransportTrustsOnlyTheGivenAnchorUnlessInsecure) {
  struct Case {
    const char* name;
    bool untrustedAnchor;
    bool insecure;
    bool plainHttp;
    size_t expectedInstances;
  };
  const Case cases[] = {
      {"the platform CA", false, false, false, 2},
      {"another CA", true, false, false, 0},
      {"another CA, verification off", true, true, false, 2},
      {"plain http", false, false, true, 2},
  };
  Balancer balancer({"a", "b"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params params = balancer.ParamsFor();
    if (c.untrustedAnchor) params.TrustAnchorCertificate = balancer.UntrustedCa();
    params.TLSInsecure = c.insecure;
    if (c.plainHttp) params.APIEndPoint = fmt::format("http://127.0.0.1:{}/rdp-proxy/api/v1/status", balancer.HttpPort());
    auto resolved = runSync(makeResolver(std::move(params))->ResolveHAInstances());
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    EXPECT_EQ(resolved->size(), c.expectedInstances);
  }
}

TEST_F(ResolverTest, VerificationFollowsTheCookie) {
  struct Case {
    const char* name;
    std::vector<std::string> instances;
    std::string appId;
    Answer cookie;
    Answer expected;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"pinned to its instance", {"a", "b"}, "a", https::Cookie{"LB", "sim-a"}, https::Cookie{"LB", "sim-a"}, ""},
      {"a stale value is renewed", {"app-1"}, "app-1", https::Cookie{"LB", "stale"}, https::Cookie{"LB", "sim-app-1"}, ""},
      {"the cookie now reaches another instance", {"a", "b"}, "a", https::Cookie{"LB", "sim-b"}, std::nullopt,
       "mismatching appID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Balancer balancer(c.instances);
    auto verified = runSync(makeResolver(balancer.ParamsFor())->VerifyHAInstance(c.appId, c.cookie));
    if (c.error.empty()) {
      ASSERT_TRUE(verified.ok()) << verified.error().message;
      EXPECT_EQ(*verified, c.expected);
    } else {
      ASSERT_FALSE(verified.ok());
      EXPECT_EQ(verified.error().message, c.error);
      EXPECT_TRUE(IsMismatchingAppID(verified.error()));
    }
  }
}

TEST_F(ResolverTest, VerificationWithoutCookieOrWithFailingRequest) {
  Balancer balancer({"a", "b"});
  auto resolver = makeResolver(balancer.ParamsFor());

  auto withoutCookie = runSync(resolver->VerifyHAInstance("a", std::nullopt));
  ASSERT_TRUE(withoutCookie.ok());
  EXPECT_EQ(*withoutCookie, std::nullopt);
  EXPECT_EQ(balancer.StatusRequests(), 0u);

  balancer.Misbehave({{"status", "error"}});
  auto failed = runSync(resolver->VerifyHAInstance("a", https::Cookie{"LB", "sim-a"}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "Request failed with status 503 Service Unavailable");
  EXPECT_FALSE(IsMismatchingAppID(failed.error()));
  // The mismatch is told by its kind, not its text.
  EXPECT_FALSE(IsMismatchingAppID(common::Error{"mismatching appID"}));
}

TEST(NewHAResolver, RejectsUnusableParameters) {
  const std::string validEndPoint = "https://127.0.0.1:1/rdp-proxy/api/v1/status";
  const std::string kNotPem = "Invalid TrustAnchorCertificate: not in pem format";
  struct Case {
    Params params;
    std::string error;  // a prefix of the error text
  };
  const std::vector<Case> cases = {
      {{.APIEndPoint = validEndPoint, .KnownCookies = {}}, "No known load balancer cookies specified"},
      {{.APIEndPoint = "ftp://127.0.0.1/status", .KnownCookies = {"LB"}}, "Invalid APIEndPoint url 'ftp://127.0.0.1/status'"},
      {{.APIEndPoint = "127.0.0.1/status", .KnownCookies = {"LB"}}, "Invalid APIEndPoint url '127.0.0.1/status'"},
      {{.APIEndPoint = validEndPoint, .TrustAnchorCertificate = "not pem", .KnownCookies = {"LB"}},
       kNotPem},
      {{.APIEndPoint = validEndPoint,
        .TrustAnchorCertificate = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
        .KnownCookies = {"LB"}},
       kNotPem},
      {{.APIEndPoint = validEndPoint,
        .TrustAnchorCertificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
        .KnownCookies = {"LB"}},
       "Invalid TrustAnchorCertificate: "},
      {{.APIEndPoint = validEndPoint,
        .TrustAnchorCertificate = support::certificateWithTrailingBytes(support::EmbeddedPlatform{}.caPem()),
        .KnownCookies = {"LB"}},
       "Invalid TrustAnchorCertificate: trailing data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto resolver = NewHAResolver(c.params);
    ASSERT_FALSE(resolver.ok());
    EXPECT_TRUE(resolver.error().message.starts_with(c.error)) << resolver.error().message;
    // A certificate block that does not parse tells why, not that the text is no PEM.
    if (c.error != kNotPem) {
      EXPECT_NE(resolver.error().message, kNotPem);
    }
  }
  EXPECT_TRUE(NewHAResolver({.APIEndPoint = validEndPoint, .KnownCookies = {""}}).ok());
}

}  // namespace
}  // namespace ha
