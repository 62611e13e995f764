// The control client against the platform simulator: dialing, registration, session
// announcements, password resolution and the ways a connection ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "logging/logging.hpp"
#include "support/secret_forms.hpp"

namespace control {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using support::LogCapture;
using test::Parameters;
using testing::HasSubstr;
using testing::Not;

std::vector<json::object> connections(const json::object& state) {
  std::vector<json::object> all;
  for (const auto& instance : state.at("instances").as_array())
    for (const auto& connection : instance.as_object().at("connections").as_array()) all.push_back(connection.as_object());
  return all;
}

const json::array& records(const json::object& state, const char* list) { return state.at(list).as_array(); }

// Passwords that every escaping changes, so that the log scan looks for distinct forms.
const std::string kPasswordA = "secret-a&\"<1";
const std::string kPasswordB = "secret-b&\"<2";

model::WebServiceObject service(std::string randomKey, std::string address, std::string password) {
  model::WebServiceObject s;
  s.SessionID = "s1";
  s.RandomKey = std::move(randomKey);
  s.Address = std::move(address);
  s.Password = std::move(password);
  return s;
}

class ClientTest : public testing::Test {
 protected:
  void SetUp() override { logging::SetLoggingLevel("DEBUG"); }

  common::Result<std::shared_ptr<Client>> connect(ClientParameters params) {
    return pool.run(Client::NewClient(std::move(params)));
  }
  std::shared_ptr<Client> connected(ClientParameters params) {
    auto client = connect(std::move(params));
    if (!client) {
      ADD_FAILURE() << client.error().message;
      return nullptr;
    }
    return *client;
  }
  ClientParameters params() { return Parameters(platform.controlUrl(), platform.caPem(), cache); }
  void misbehave(json::object settings) {
    settings["reset"] = true;
    ASSERT_TRUE(platform.control().misbehave(settings).ok());
  }
  // Announces the session s1 with two services on the current connection.
  void announce() {
    ASSERT_TRUE(platform.control()
                    .announce({"s1",
                               {service("rk-a", "https://a.example/login", kPasswordA),
                                service("rk-b", "https://b.example/", kPasswordB)},
                               "",
                               ""})
                    .ok());
  }

  support::IoPool pool;
  support::EmbeddedPlatform platform;
  CredCache cache;
};

TEST_F(ClientTest, RegistersAndHoldsTheCertificateOnlyWhenOneWasIssued) {
  for (bool withRequest : {false, true}) {
    auto p = params();
    if (withRequest) p.CSR = test::CertificateRequest("web1");
    // A ping every half interval. Run reads the pongs, so the connection stays until
    // closed however slowly the machine runs; without a reader it would be dropped after
    // two intervals, perhaps before the state below was ever polled.
    p.WsKeepAliveInterval = 1s;
    auto client = connected(p);
    ASSERT_TRUE(client);
    auto running = pool.start(client->Run());
    auto [cert, ca] = client->GetICAPIMCertificate();
    if (withRequest) {
      EXPECT_THAT(cert, HasSubstr("BEGIN CERTIFICATE"));
      EXPECT_EQ(ca, platform.caPem());
    } else {
      EXPECT_EQ(cert, "");
      EXPECT_EQ(ca, "");
    }
    // The keepalive runs once registered.
    platform.waitFor([](const json::object& state) {
      auto all = connections(state);
      return !all.empty() && all.front().at("pings").as_int64() > 0;
    });
    EXPECT_TRUE(client->Close().ok());
    running.get();
    platform.waitFor([](const json::object& state) { return connections(state).empty(); });
  }
  auto state = platform.control().state();
  ASSERT_TRUE(state.ok());
  const auto& registrations = records(*state, "registrations");
  ASSERT_EQ(registrations.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = registrations[i].as_object();
    EXPECT_EQ(r.at("client_id"), "sim-client");
    EXPECT_EQ(r.at("client_secret"), "sim-secret");
    EXPECT_EQ(r.at("protocol"), "rdp-proxy");
    EXPECT_EQ(r.at("version").as_int64(), PROTOCOL_VERSION);
    EXPECT_EQ(r.at("csr").as_bool(), i == 1);
  }
}

TEST_F(ClientTest, RefusedRegistrationFailsWithTheMessageUpToTheSizeLimit) {
  // A refusal carries 21 bytes besides its message: 16363 make exactly 16384.
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {"Registration refused", "Registration refused"},
      {std::string(16363, 'm'), std::string(16363, 'm')},
      {std::string(16364, 'm'), "Too long registration reply"},
  };
  for (const auto& c : cases) {
    misbehave({{"registration", "reject"}, {"registration_message", c.message}});
    auto client = connect(params());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message, c.expected);
    // The connection is closed, not left behind.
    platform.waitFor([](const json::object& state) { return connections(state).empty(); });
  }
}

TEST_F(ClientTest, ConnectionAttemptsThatFail) {
  const struct {
    const char* name;
    std::function<void(ClientParameters&)> change;
    json::object misbehaviour;
    std::string expected;  // part of the error; empty: success
  } cases[] = {
      {"no certificate in the anchor", [](auto& p) { p.TrustAnchorCertificate = "not a certificate"; }, {},
       "Failed to parse Olvane trust anchor certificate"},
      {"server signed by another CA", [this](auto& p) { p.TrustAnchorCertificate = platform.untrustedCaPem(); }, {},
       ": tls: "},
      {"block list ending in a comma", [](auto& p) { p.TargetBlacklist = "10.0.0.0/8, 192.0.2.7,"; }, {}, "invalid"},
      {"block list with a name", [](auto& p) { p.TargetBlacklist = "10.0.0.0/8,host.example"; }, {}, "host.example"},
      {"valid block list", [](auto& p) { p.TargetBlacklist = "10.0.0.0/8 , 192.0.2.7"; }, {}, ""},
      {"upgrade refused", [](auto&) {}, {{"handshake", "reject"}}, "bad handshake (503"},
      {"nothing listening", [](auto& p) { p.BaseURL = "wss://127.0.0.1:1/rdp-proxy"; }, {}, "Failed to dial"},
      {"ws URL, dialled without TLS", [this](auto& p) { p.BaseURL = platform.plainControlUrl(); }, {}, ""},
      {"not a WebSocket URL", [](auto& p) { p.BaseURL = "https://127.0.0.1:1/rdp-proxy"; }, {}, "unsupported scheme"},
      {"silent registration", [](auto& p) { p.RegistrationTimeout = 200ms; }, {{"registration", "silent"}},
       "Failed to receive registration reply: no reply within 200ms"},
  };
  for (const auto& c : cases) {
    misbehave(c.misbehaviour);
    auto p = params();
    c.change(p);
    auto client = connect(p);
    if (c.expected.empty()) {
      EXPECT_TRUE(client.ok()) << c.name << ": " << client.error().message;
      if (client) (void)(*client)->Close();
    } else {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_THAT(client.error().message, HasSubstr(c.expected)) << c.name;
    }
  }
}

TEST_F(ClientTest, PresentsItsCookieAndTakesTheNewValueFromTheHandshake) {
  misbehave({{"handshake_set_cookie", "LB=fresh"}});
  auto p = params();
  p.Cookie = https::Cookie{"LB", "stale"};
  auto pinned = connected(p);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(pinned->GetSessionCookie(), (https::Cookie{"LB", "fresh"}));
  pinned->SetSessionCookie(std::nullopt);
  EXPECT_EQ(pinned->GetSessionCookie(), std::nullopt);

  auto unpinned = connected(params());
  ASSERT_TRUE(unpinned);
  EXPECT_EQ(unpinned->GetSessionCookie(), std::nullopt);

  auto state = platform.control().state();
  ASSERT_TRUE(state.ok());
  const auto& cookies = records(*state, "cookies");
  ASSERT_EQ(cookies.size(), 1u);  // the unpinned handshake sent none
  EXPECT_EQ(cookies[0].as_object().at("cookie"), "LB=stale");
  (void)pinned->Close();
  (void)unpinned->Close();
}

TEST_F(ClientTest, StoresAnnouncedSessionsAndForgetsClosedOnes) {
  LogCapture log;
  auto client = connected(params());
  ASSERT_TRUE(client);
  auto running = pool.start(client->Run());

  announce();  // returns once the client has replied
  auto [services, found] = cache.GetCredentials("s1");
  ASSERT_TRUE(found);
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[1].RandomKey, "rk-b");
  EXPECT_EQ(services[1].Hostname, "https://b.example");
  const auto announcer = cache.announcer("s1");
  ASSERT_TRUE(announcer);
  EXPECT_EQ(announcer->connection.lock(), client) << "recorded with the connection that announced it";
  EXPECT_EQ(announcer->serviceInstance, (ServiceInstance{"rdp-proxy", "app-1"}));

  ASSERT_TRUE(platform.control().closeSession("s1").ok());
  EXPECT_FALSE(cache.GetCredentials("s1").second);
  EXPECT_FALSE(cache.announcer("s1"));
  EXPECT_THAT(log.text(), testing::ContainsRegex("Got web connection close request: &\\{100001 sim-[0-9]+ s1\\}"));

  (void)client->Close();
  running.get();
}

TEST_F(ClientTest, ResolvesPasswordsByAddressAndPlaceholder) {
  LogCapture log;
  auto client = connected(params());
  ASSERT_TRUE(client);
  auto running = pool.start(client->Run());
  announce();

  auto second = pool.run(client->ResolveSession("s1", "rk-b"));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(*second, kPasswordB);
  auto first = pool.run(client->ResolveSession("s1", "rk-a"));
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, kPasswordA);

  const std::string noCredentials = "Error resolving credentials: No credentials found for session";
  for (const char* mode : {"wrong_key", "empty_password"}) {
    misbehave({{"resolve", mode}});
    auto failed = pool.run(client->ResolveSession("s1", "rk-a"));
    ASSERT_FALSE(failed.ok()) << mode;
    EXPECT_EQ(failed.error().message, noCredentials) << mode;
  }
  misbehave({});
  auto unknown = pool.run(client->ResolveSession("s1", "rk-unknown"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, noCredentials);

  auto state = platform.control().state();
  ASSERT_TRUE(state.ok());
  std::vector<std::string> ids;
  for (const auto& r : records(*state, "resolves")) ids.push_back(std::string(r.as_object().at("id").as_string()));
  EXPECT_THAT(ids, testing::ElementsAre("00000001", "00000002", "00000003", "00000004", "00000005"));

  (void)client->Close();
  running.get();
  // Passwords travel, but never into the log.
  EXPECT_THAT(log.text(), HasSubstr("Resolved session credentials"));
  for (const auto& password : {kPasswordA, kPasswordB})
    if (auto found = support::findSecret(log.text(), password)) ADD_FAILURE() << "a password reached the log, " << *found;
}

TEST_F(ClientTest, ResolvesWaitingWhenTheConnectionDropsFailAtOnce) {
  auto client = connected(params());  // the default time limit is far away
  ASSERT_TRUE(client);
  auto running = pool.start(client->Run());
  announce();
  misbehave({{"resolve", "silent"}});

  auto waiting = pool.start(client->ResolveSession("s1", "rk-a"));
  platform.waitFor([](const json::object& state) { return !records(state, "resolves").empty(); });
  ASSERT_TRUE(platform.control().misbehave({{"drop", true}}).ok());

  running.get();
  const std::string closed = "Error resolving credentials: connection to the service closed";
  auto dropped = waiting.get();
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().message, closed);
  auto after = pool.run(client->ResolveSession("s1", "rk-a"));
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message, closed);
}

TEST_F(ClientTest, OnlyAnUnexpectedEndIsLoggedAsAnError) {
  const std::string errorLine = "Connection[control]: failed to receive server message";
  const struct {
    int closeCode;  // 0: closed from our side
    bool logged;
  } cases[] = {{1000, false}, {1001, false}, {1011, true}, {0, true}};
  for (const auto& c : cases) {
    LogCapture log;
    auto client = connected(params());
    ASSERT_TRUE(client);
    auto running = pool.start(client->Run());
    if (c.closeCode == 0) {
      ASSERT_TRUE(client->Close().ok());
    } else {
      ASSERT_TRUE(platform.control().misbehave({{"close_code", c.closeCode}}).ok());
    }
    running.get();
    if (c.logged) {
      EXPECT_THAT(log.text(), HasSubstr(errorLine)) << c.closeCode;
    } else {
      EXPECT_THAT(log.text(), Not(HasSubstr(errorLine))) << c.closeCode;
    }
  }
}

}  // namespace
}  // namespace control
