#include "evaluation/url_rule.hpp"

#include <gtest/gtest.h>

#include "evaluation/candidates.hpp"

namespace evaluation {
namespace {

model::WebServiceObject service(std::string randomKey, std::string hostname, std::string loginPageURL = "",
                                std::string loginRequestUrl = "") {
  model::WebServiceObject s;
  s.RandomKey = std::move(randomKey);
  s.Hostname = std::move(hostname);
  s.LoginPageURL = std::move(loginPageURL);
  s.LoginRequestUrl = std::move(loginRequestUrl);
  return s;
}

TEST(PrefixRule, MatchesOnlyTheServiceHost) {
  struct Case {
    std::string uri;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"https://portal.example", true},
      {"https://portal.example/login", true},
      {"https://portal.example?next=1", true},
      {"https://portal.example#top", true},
      {"https://portal.example:8443/login", true},
      {"https://portal.example:8443", true},
      {"https://portal.example.attacker.test/login", false},
      {"https://portal.examples/login", false},
      {"http://portal.example/login", false},
      {"https://portal.example:x@attacker.test/login", false},
      {"https://portal.example:8443@attacker.test/login", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matchesPrefix(c.uri, "https://portal.example"), c.matches) << c.uri;
  EXPECT_FALSE(matchesPrefix("/login", ""));
}

TEST(PrefixRule, TakesSchemeAndHostOfTheLoginPage) {
  struct Case {
    std::string loginPageURL;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"", "https://fallback.example"},
      {"HTTPS://Login.Example:8443/page?x=1", "https://Login.Example"},
      {"https://[2001:db8::1]:443/a", "https://2001:db8::1"},
      {"https://user@login.example/", "https://login.example"},
      {"https://login example/", "https://fallback.example"},  // does not parse
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loginPrefix(service("k", "https://fallback.example", c.loginPageURL)), c.prefix) << c.loginPageURL;
  }
}

TEST(Candidates, ExactRuleSkipsRequestsThatPrefixRulesWouldMatch) {
  const std::vector<model::WebServiceObject> services = {
      service("exact", "https://portal.example", "", "https://portal.example/api/login"),
      service("prefix", "https://portal.example"),
  };
  EXPECT_EQ(selectCandidates("https://portal.example/other", services), std::nullopt);

  const auto matched = selectCandidates("https://portal.example/api/login", services);
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->keys, (std::vector<std::string>{"exact", "prefix"}));
}

TEST(Candidates, KeepListOrderAndTheLaterRecordOfAPlaceholder) {
  const std::vector<model::WebServiceObject> services = {
      service("b", "https://portal.example"),
      service("other", "https://elsewhere.example"),
      service("a", "https://portal.example"),
      service("b", "https://portal.example", "https://portal.example/second"),
  };
  const auto matched = selectCandidates("https://portal.example/login", services);
  ASSERT_TRUE(matched);
  EXPECT_EQ(matched->keys, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(matched->records.at("b"), &services[3]);

  EXPECT_EQ(getMatchingRandomString("x=a&y=b", matched->keys), "b");
  EXPECT_EQ(getMatchingRandomString("x=a", matched->keys), "a");
  EXPECT_EQ(getMatchingRandomString("x=c", matched->keys), "");
  EXPECT_EQ(getMatchingRandomString("anything", {"", "zzz"}), "");
}

}  // namespace
}  // namespace evaluation
