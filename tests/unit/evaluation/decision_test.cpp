#include "evaluation/decision.hpp"

#include <gtest/gtest.h>

#include "test_values.hpp"

namespace evaluation {
namespace {

using test_values::kOtherService;
using test_values::kPlaceholder;
using test_values::kService;
using test_values::kSession;

// A connected instance; the decision only asks which instance it is.
class Instance : public control::SessionResolver {
 public:
  explicit Instance(control::ServiceInstance serviceInstance) : serviceInstance_(std::move(serviceInstance)) {}
  control::ServiceInstance serviceInstance() const override { return serviceInstance_; }
  boost::asio::awaitable<common::Result<std::string>> ResolveSession(std::string, std::string) override {
    co_return common::fail("not part of the decision");
  }

 private:
  control::ServiceInstance serviceInstance_;
};

// What the substitution is told without asking any instance: the session, the placeholder,
// the kind the body was read as (a body without content type by its content) and the
// control client of the instance that announced the session, among several connected.
TEST(Decide, NamesSessionPlaceholderKindAndAnnouncingClient) {
  control::CredCache sessions;
  // Two records share the placeholder: the later one names the password field.
  using test_values::portalRecord;
  sessions.SetCredentials(kSession, {portalRecord(kPlaceholder, "user"), portalRecord(kPlaceholder, "password")});
  ClientRegistry clients;
  // The other service's connection to an instance of the same name came first.
  clients.addClient(std::make_shared<Instance>(kOtherService));
  const auto announcing = std::make_shared<Instance>(kService);
  clients.addClient(announcing);
  sessions.setAnnouncer(kSession, {announcing, kService});

  struct Case {
    std::string contentType;
    std::string body;
    std::string readAs;  // a content type of the kind expected, or empty for no login
  };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", "user=u&password=PH7q2x", "application/x-www-form-urlencoded"},
      {"application/x-www-form-urlencoded", "user=PH7q2x&password=x", ""},
      {"", R"({"password":"PH7q2x"})", "application/json"},
      {"", "<l><password>PH7q2x</password></l>", "application/xml"},
      {"text/xml; charset=utf-8", "<l><password>PH7q2x</password></l>", "application/xml"},
      {"text/plain", "password=PH7q2x", ""},
  };
  for (const auto& c : cases) {
    const localframe::Request request{"https://portal.example/login",
                                      {{"Content-Type", c.contentType},
                                       {"User-Agent", std::string("Mozilla/5.0 Session=") + kSession}},
                                      c.body};
    const std::optional<Login> login = decide(request, sessions, clients);
    if (c.readAs.empty()) {
      EXPECT_FALSE(login.has_value()) << c.contentType << " " << c.body;
      continue;
    }
    ASSERT_TRUE(login) << c.contentType << " " << c.body;
    EXPECT_EQ(login->sessionID, kSession);
    EXPECT_EQ(login->placeholder, kPlaceholder);
    EXPECT_EQ(login->kind, contentKindOf(c.readAs)) << c.contentType << " " << c.body;
    EXPECT_EQ(login->client, announcing);
  }
}

}  // namespace
}  // namespace evaluation
