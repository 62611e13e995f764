#include "evaluation/evaluation.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "test_values.hpp"

namespace evaluation {
namespace {

namespace asio = boost::asio;

using test_values::kOtherService;
using test_values::kPlaceholder;
using test_values::kService;
using test_values::kSession;
constexpr const char* kUri = "https://portal.example/login";

// A control client that answers every resolution with the same result, after yielding
// once to the executor as a real reply would.
class FakeResolver : public control::SessionResolver {
 public:
  FakeResolver(control::ServiceInstance serviceInstance, common::Result<secret::Bytes> answer)
      : serviceInstance_(std::move(serviceInstance)), answer_(std::move(answer)) {}

  control::ServiceInstance serviceInstance() const override { return serviceInstance_; }

  asio::awaitable<common::Result<secret::Bytes>> ResolveSession(std::string sessionID, std::string randomKey) override {
    requests.emplace_back(std::move(sessionID), std::move(randomKey));
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return answer_;
  }

  std::vector<std::pair<std::string, std::string>> requests;

 private:
  control::ServiceInstance serviceInstance_;
  common::Result<secret::Bytes> answer_;
};

class Evaluate : public ::testing::Test {
 protected:
  void SetUp() override { cache.SetCredentials(kSession, {test_values::portalRecord(kPlaceholder, "password")}); }

  // A published connection to the service instance.
  std::shared_ptr<FakeResolver> connect(control::ServiceInstance serviceInstance, common::Result<secret::Bytes> answer) {
    auto client = std::make_shared<FakeResolver>(std::move(serviceInstance), std::move(answer));
    clients.addClient(client);
    return client;
  }

  // A published connection that announced the session.
  std::shared_ptr<FakeResolver> announcing(common::Result<secret::Bytes> answer) {
    auto client = connect(kService, std::move(answer));
    cache.setAnnouncer(kSession, {client, kService});
    return client;
  }

  Reply run(const std::string& body, const std::string& contentType = "application/x-www-form-urlencoded",
                  const std::string& userAgent = std::string("Mozilla/5.0 (X11) Session=") + kSession,
                  const std::string& uri = kUri) {
    localframe::Request request{
        uri, {{"Transfer-Encoding", ""}, {"Content-Type", contentType}, {"User-Agent", userAgent}}, body};
    asio::io_context io;
    Reply result;
    asio::co_spawn(io, evaluate(std::move(request), cache, clients), [&](std::exception_ptr error, Reply reply) {
      if (error) std::rethrow_exception(error);
      result = std::move(reply);
    });
    io.run();
    return result;
  }

  control::CredCache cache;
  ClientRegistry clients;
};

TEST_F(Evaluate, ReplacesTheFirstTwoOccurrences) {
  const auto client = announcing(secret::Bytes("s3cret"));
  EXPECT_EQ(run("password=PH7q2x&confirm=PH7q2x&echo=PH7q2x"), "password=s3cret&confirm=s3cret&echo=PH7q2x");
  EXPECT_EQ(client->requests, (std::vector<std::pair<std::string, std::string>>{{kSession, kPlaceholder}}));
}

TEST_F(Evaluate, EscapesThePasswordForTheBody) {
  announcing(secret::Bytes("a b&<\"\xc3\xa9\xff"));
  struct Case {
    std::string contentType;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"application/x-www-form-urlencoded", "user=u&password=PH7q2x", "user=u&password=a+b%26%3C%22%C3%A9%FF"},
      {"multipart/form-data; boundary=B", "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\nPH7q2x\r\n--B--",
       "--B\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\na b&<\"\xc3\xa9\xff\r\n--B--"},
      {"application/json", R"({"password":"PH7q2x"})", "{\"password\":\"a b\\u0026\\u003c\\\"\xc3\xa9\\ufffd\"}"},
      {"", R"({"password":"PH7q2x"})", "{\"password\":\"a b\\u0026\\u003c\\\"\xc3\xa9\\ufffd\"}"},
      {"text/xml", "<l><password>PH7q2x</password></l>", "<l><password>a b&amp;&lt;&quot;\xc3\xa9\xff</password></l>"},
      {"", "<l><password>PH7q2x</password></l>", "<l><password>a b&amp;&lt;&quot;\xc3\xa9\xff</password></l>"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.body, c.contentType), c.expected) << c.contentType << " " << c.body;
}

TEST_F(Evaluate, LeavesTheBodyUnchanged) {
  const auto client = announcing(secret::Bytes("s3cret"));
  struct Case {
    const char* name;
    std::string body;
    std::string userAgent;
    std::string uri = kUri;
  };
  const std::string agent = std::string("Mozilla/5.0 Session=") + kSession;
  const std::vector<Case> cases = {
      {"no session mark", "password=PH7q2x", "Mozilla/5.0"},
      {"session mark twice", "password=PH7q2x", agent + " Session=" + kSession},
      {"unknown session", "password=PH7q2x", "Mozilla/5.0 Session=other"},
      {"other host", "password=PH7q2x", agent, "https://portal.example.attacker.test/login"},
      {"no placeholder", "password=typed", agent},
      {"placeholder outside the password field", "user=PH7q2x", agent},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.body, "application/x-www-form-urlencoded", c.userAgent, c.uri), kLeaveUnchanged) << c.name;
  EXPECT_TRUE(client->requests.empty());
}

// Without HA mode both services' connections carry instance "1": only the connection that
// announced the session, or one that replaced it at the same service, may be asked.
TEST_F(Evaluate, AsksTheAnnouncingConnectionOrOneOfTheSameServiceInstance) {
  const auto otherService = connect(kOtherService, secret::Bytes("wrong"));
  const auto otherInstance = connect({kService.service, "2"}, secret::Bytes("wrong"));
  const auto earlier = connect(kService, secret::Bytes("stale"));  // connected before the announcer
  const auto announcer = announcing(secret::Bytes("s3cret"));
  EXPECT_EQ(run("password=PH7q2x"), "password=s3cret");

  // The announcer has ended (a resolve may still hold it): the other connection there stands in.
  clients.removeClient(announcer.get());
  EXPECT_EQ(run("password=PH7q2x"), "password=stale");

  clients.removeClient(earlier.get());
  EXPECT_EQ(run("password=PH7q2x"), kLeaveUnchanged) << "no connection to the announcing service instance";

  const auto reconnected = connect(kService, secret::Bytes("again"));
  EXPECT_EQ(run("password=PH7q2x"), "password=again");

  EXPECT_TRUE(otherService->requests.empty());
  EXPECT_TRUE(otherInstance->requests.empty());
  EXPECT_EQ(announcer->requests.size(), 1u);
  EXPECT_EQ(earlier->requests.size(), 1u);
  EXPECT_EQ(reconnected->requests.size(), 1u);
}

TEST_F(Evaluate, ResolutionErrorLeavesTheBodyUnchanged) {
  const auto client = announcing(common::fail("Failed to resolve: {}", "timeout"));
  EXPECT_EQ(run("password=PH7q2x"), kLeaveUnchanged);
  EXPECT_EQ(client->requests.size(), 1u);
}

TEST_F(Evaluate, UsesTheFirstCandidateOfTheListThatTheBodyHolds) {
  using test_values::portalRecord;
  cache.SetCredentials(kSession, {portalRecord("FIRSTkey", ""), portalRecord("SECONDkey", "")});
  const auto client = announcing(secret::Bytes("pw"));
  EXPECT_EQ(run("a=SECONDkey&b=FIRSTkey"), "a=SECONDkey&b=pw");
  EXPECT_EQ(client->requests, (std::vector<std::pair<std::string, std::string>>{{kSession, "FIRSTkey"}}));
}

}  // namespace
}  // namespace evaluation
