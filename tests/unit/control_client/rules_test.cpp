// The rules of the control connection that need no peer: which cookie a handshake answer
// leaves, and which proxy the environment chooses.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <boost/url/parse.hpp>

#include "control/cookie.hpp"
#include "control/ws_dialer.hpp"

namespace control {
namespace {

// Checks two decisions from tables of inputs and expected results, with no connection made.
// UpdatedSessionCookie gets the cookie held so far and the cookies of one answer;
// ProxyFromEnvironment gets a parsed target and a lookup function, so a row's variables come from
// its own map and not from the process. The rows share no state, and a failure prints the row's
// name or target.
TEST(SessionCookie, OnlyTheSameNameChangesTheCookieAndTheLastOneWins) {
  const std::optional<https::Cookie> none;
  const https::Cookie lb{"LB", "one"};
  // With LB=one held and LB=two, OTHER=x, LB=three in the answer, the result is LB=three, so the
  // order within response matters.
  const struct {
    const char* name;
    std::optional<https::Cookie> current;
    std::vector<https::Cookie> response;
    std::optional<https::Cookie> expected;
  } cases[] = {
      {"nothing set", lb, {}, lb},
      {"same name", lb, {{"LB", "two"}}, https::Cookie{"LB", "two"}},
      {"last of several wins", lb, {{"LB", "two"}, {"OTHER", "x"}, {"LB", "three"}}, https::Cookie{"LB", "three"}},
      {"other name ignored", lb, {{"OTHER", "x"}}, lb},
      {"name compared byte for byte", lb, {{"lb", "two"}}, lb},
      {"never adopted without a presented cookie", none, {{"LB", "two"}}, none},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdatedSessionCookie(c.current, c.response), c.expected) << c.name;
}

TEST(ProxyFromEnvironment, FollowsTheUsualProxyVariables) {
  using Env = std::map<std::string, std::string>;
  // Cannot be mistaken for a proxy URL and, unlike an empty string, does not match every result
  // under StartsWith.
  const std::string none = "(none)";
  const struct {
    const char* target;
    Env env;
    std::string expected;  // the proxy URL, none, or the start of an error
  } cases[] = {
      {"wss://svc.example/rdp-proxy", {}, none},
      {"wss://svc.example/rdp-proxy", {{"HTTPS_PROXY", "proxy.corp:3128"}}, "http://proxy.corp:3128"},
      {"wss://svc.example/", {{"https_proxy", "http://low:1"}}, "http://low:1"},
      {"wss://svc.example/", {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}}, "http://up:1"},
      {"wss://svc.example/", {{"HTTP_PROXY", "http://plain:1"}}, none},
      {"ws://svc.example/", {{"HTTP_PROXY", "http://plain:1"}}, "http://plain:1"},
      {"wss://svc.example/", {{"HTTPS_PROXY", "http://u:p@proxy:8080"}}, "http://u:p@proxy:8080"},
      // Loopback never goes through a proxy.
      {"wss://localhost:8443/", {{"HTTPS_PROXY", "http://p:1"}}, none},
      {"wss://127.0.0.1:8443/", {{"HTTPS_PROXY", "http://p:1"}}, none},
      {"wss://[::1]:8443/", {{"HTTPS_PROXY", "http://p:1"}}, none},
      // NO_PROXY.
      {"wss://svc.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, none},
      {"wss://svc.example/", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "svc.example"}}, none},
      {"wss://a.svc.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "svc.example"}}, none},
      {"wss://badsvc.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "svc.example"}}, "http://p:1"},
      {"wss://svc.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".svc.example"}}, "http://p:1"},
      {"wss://a.svc.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.svc.example"}}, none},
      {"wss://SVC.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "other.test, Svc.Example"}}, none},
      {"wss://svc.example:8443/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "svc.example:8443"}}, none},
      {"wss://svc.example/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "svc.example:8443"}}, "http://p:1"},
      {"wss://10.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, none},
      {"wss://11.1.2.3/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p:1"},
      {"wss://192.0.2.7/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "192.0.2.7"}}, none},
      {"wss://[2001:db8::5]/", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "2001:db8::/32"}}, none},
      // Only plain HTTP proxies.
      {"wss://svc.example/", {{"HTTPS_PROXY", "socks5://p:1080"}}, "unsupported proxy scheme"},
  };
  for (const auto& c : cases) {
    // An unset variable reads as an empty string. The map has no transparent comparison, so find
    // needs the view copied into a std::string.
    const auto lookup = [&](std::string_view name) {
      auto found = c.env.find(std::string(name));
      return found == c.env.end() ? std::string() : found->second;
    };
    // The parsed view points into c.target, which outlives the call. The dereference needs a
    // target that parses, so a new row must hold a valid absolute URI.
    auto proxy = ProxyFromEnvironment(*boost::urls::parse_uri(c.target), lookup);
    // Folds three outcomes into one string: an error gives its message, a chosen proxy its URL,
    // and an empty optional the marker.
    const std::string got = !proxy ? proxy.error().message : *proxy ? std::string((*proxy)->buffer()) : none;
    EXPECT_THAT(got, testing::StartsWith(c.expected)) << c.target;
  }
}

}  // namespace
}  // namespace control
