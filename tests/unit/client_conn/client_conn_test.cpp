// One logical connection per instance: certificate enrollment handed to exactly one
// connection, the request kept across failed attempts, the cookie carried from run to
// run, and how the supervisor's Fail ends a connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>
#include <thread>

#include <stdlib.h>
#include <unistd.h>

#include "enrollment/cert_context.hpp"
#include "client_conn.hpp"
#include "client_fixture.hpp"
#include "logging/logging.hpp"
#include "pki/x509.hpp"
#include "service.hpp"

namespace icapd {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const json::array& records(const json::object& state, const char* list) { return state.at(list).as_array(); }

size_t registeredConnections(const support::EmbeddedPlatform& platform) {
  auto state = platform.control().state();
  return state ? sim::RegisteredConnections(*state) : 0;
}

// Polls `condition` for up to ten seconds.
template <class Condition>
bool eventually(Condition condition) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Ends a connection the platform counts as registered, and gives what its Run returned.
// The platform counts the registration a moment before the connection takes its client
// over, and Fail does nothing before that, so Fail is repeated until Run has returned.
common::Result<void> failUntilEnded(supervisor::ClientConnection& conn, std::future<common::Result<void>>& run) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    conn.Fail();
    if (run.wait_for(20ms) == std::future_status::ready) return run.get();
  }
  return common::fail("Run did not end after Fail");
}

class Binding : public testing::Test {
 protected:
  void SetUp() override { logging::SetLoggingLevel("DEBUG"); }
  void TearDown() override { fs::remove_all(dir_); }

  static fs::path makeDirectory() {
    std::string pattern = (fs::temp_directory_path() / "client-conn-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  static void requestCertificate(enrollment::CertContext& certificates) {
    auto name = pki::ParsePKIXName("OU=Olvane ICAP/CN=web1", "/", "\\");
    ASSERT_TRUE(name.ok());
    ASSERT_TRUE(certificates.RequestCertificate(*name, {}).ok());
  }
  void requestCertificate() { requestCertificate(certificates_); }

  clientConnFactory factoryWith(enrollment::CertContext& certificates, ServiceStop stop) {
    return clientConnFactory(control::test::Parameters(platform_.controlUrl(), platform_.caPem(), cache_), clients_,
                             certificates, std::move(stop));
  }

  std::shared_ptr<supervisor::ClientConnection> connection(std::optional<https::Cookie> cookie = std::nullopt) {
    return factory_.NewClientConnection("app-1", cookie);
  }

  json::array registrations() const { return records(*platform_.control().state(), "registrations"); }
  // Per registration so far: whether it carried the certificate request.
  std::vector<bool> requestCarried() const {
    std::vector<bool> carried;
    for (const auto& registration : registrations()) carried.push_back(registration.at("csr").as_bool());
    return carried;
  }

  support::LogCapture log_;
  support::EmbeddedPlatform platform_;
  control::CredCache cache_;
  evaluation::ClientRegistry clients_;
  const fs::path dir_ = makeDirectory();
  enrollment::CertContext certificates_{(dir_ / "icap.crt").string(), (dir_ / "icap.key").string()};
  clientConnFactory factory_ = factoryWith(certificates_, DaemonStop(false));
  // Last, so that it stops before the objects its tasks use are destroyed.
  support::IoPool pool_;
};

TEST_F(Binding, ExactlyOneOfTwoConnectionsDeliversThePendingRequest) {
  requestCertificate();
  auto first = connection(), second = connection();
  auto firstRun = pool_.start(first->Run());
  auto secondRun = pool_.start(second->Run());

  platform_.waitFor([](const json::object& s) { return sim::RegisteredConnections(s) == 2; });
  const auto registered = registrations();
  ASSERT_EQ(registered.size(), 2u);
  // The connection without the request registered only after the files were written.
  EXPECT_TRUE(registered[0].at("csr").as_bool());
  EXPECT_FALSE(registered[1].at("csr").as_bool());
  EXPECT_TRUE(fs::exists(dir_ / "icap.crt"));
  EXPECT_TRUE(fs::exists(dir_ / "icap.key"));

  // Connected connections end through Fail, and Run then reports success.
  EXPECT_TRUE(failUntilEnded(*first, firstRun).ok());
  EXPECT_TRUE(failUntilEnded(*second, secondRun).ok());
  const std::string log = log_.text();
  EXPECT_EQ(support::occurrences(log, "Received tls certificate"), 1u) << log;
  EXPECT_NE(log.find("Disconnected from Olvane rdp-proxy"), std::string::npos) << log;
}

TEST_F(Binding, AFailedAttemptKeepsTheRequestAndSendsItAgain) {
  requestCertificate();
  ASSERT_TRUE(platform_.control().misbehave({{"registration", "reject"}}).ok());
  auto conn = connection();
  auto refused = pool_.run(conn->Run());
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(log_.waitFor("Failed to connect to Olvane rdp-proxy: ")) << log_.text();
  EXPECT_FALSE(fs::exists(dir_ / "icap.crt"));

  ASSERT_TRUE(platform_.control().misbehave({{"reset", true}}).ok());
  auto run = pool_.start(conn->Run());
  platform_.waitFor([](const json::object& s) { return sim::RegisteredConnections(s) == 1; });
  const auto registered = registrations();
  ASSERT_EQ(registered.size(), 2u);
  // The request is handed out once: had the connection dropped it, the retry would have
  // waited for ever for another connection's enrollment instead of registering with it.
  EXPECT_TRUE(registered[0].at("csr").as_bool());
  EXPECT_TRUE(registered[1].at("csr").as_bool());
  // Stored once the registration's answer is in, a moment after the platform counts it.
  EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "icap.crt"); }));
  EXPECT_TRUE(failUntilEnded(*conn, run).ok());
}

TEST_F(Binding, AConnectionGivenUpBeforeItTakesTheRequestLeavesItToTheOthers) {
  requestCertificate();
  std::vector<std::string> reported;
  ServiceStop recording;
  recording.Failed = [&reported](const common::Error& e) { reported.push_back(e.message); };
  clientConnFactory factory = factoryWith(certificates_, recording);

  // The supervisor gives an instance up while its run is still on the way; the run goes
  // on, orphaned, and its attempt fails. Holding no request, it ends nothing.
  auto orphan = factory.NewClientConnection("app-1", std::nullopt);
  orphan->Fail();
  ASSERT_TRUE(platform_.control().misbehave({{"registration", "reject"}}).ok());
  EXPECT_FALSE(pool_.run(orphan->Run()).ok());
  EXPECT_TRUE(reported.empty()) << reported.front();

  // Had the orphan carried the request away, this connection would wait for its
  // certificate for ever; it sends the request itself.
  ASSERT_TRUE(platform_.control().misbehave({{"reset", true}}).ok());
  auto other = factory.NewClientConnection("app-2", std::nullopt);
  auto run = pool_.start(other->Run());
  platform_.waitFor([](const json::object& s) { return sim::RegisteredConnections(s) == 1; });
  EXPECT_EQ(requestCarried(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "icap.crt"); }));
  EXPECT_TRUE(failUntilEnded(*other, run).ok());
  EXPECT_TRUE(reported.empty()) << reported.front();
}

TEST_F(Binding, TheCookieSetDuringAHandshakeIsPresentedOnTheNextAttempt) {
  // Only name and value of a cookie are kept.
  auto conn = connection(https::Cookie{"LB", "first"});
  ASSERT_TRUE(platform_.control().misbehave({{"handshake_set_cookie", "LB=second"}}).ok());
  auto run = pool_.start(conn->Run());
  platform_.waitFor([](const json::object& s) { return sim::RegisteredConnections(s) == 1; });
  EXPECT_TRUE(eventually([&] { return conn->GetSessionCookie() == https::Cookie{"LB", "second"}; }));
  ASSERT_TRUE(failUntilEnded(*conn, run).ok());

  ASSERT_TRUE(platform_.control().misbehave({{"reset", true}}).ok());
  run = pool_.start(conn->Run());
  platform_.waitFor([](const json::object& s) { return sim::RegisteredConnections(s) == 1; });
  auto cookies = records(*platform_.control().state(), "cookies");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0].at("cookie").as_string(), "LB=first");
  EXPECT_EQ(cookies[1].at("cookie").as_string(), "LB=second");

  // Clearing the cookie also clears the running client's.
  conn->SetSessionCookie(std::nullopt);
  EXPECT_EQ(conn->GetSessionCookie(), std::nullopt);
  ASSERT_TRUE(failUntilEnded(*conn, run).ok());
}

TEST_F(Binding, FailOnAnIdleConnectionDoesNothingButEndsTheProcessWhileARequestIsPending) {
  connection()->Fail();  // no request, no client: nothing to end

  requestCertificate();
  ASSERT_TRUE(platform_.control().misbehave({{"registration", "reject"}}).ok());
  auto conn = connection();
  ASSERT_FALSE(pool_.run(conn->Run()).ok());
  EXPECT_EQ(registeredConnections(platform_), 0u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((log_.stop(), conn->Fail()), testing::ExitedWithCode(1), "Certificate request failed terminally");
}

TEST_F(Binding, ACertificateThatCannotBeStoredStopsTheService) {
  const std::string unwritable = "/nonexistent-dir/icap.crt";
  const std::string reason = "Failed to create certificate file '" + unwritable + "': open " + unwritable;
  // One context each: a request handed out stays taken.
  enrollment::CertContext reportedTo(unwritable, (dir_ / "icap.key").string());
  enrollment::CertContext endedBy(unwritable, (dir_ / "icap.key").string());
  requestCertificate(reportedTo);
  requestCertificate(endedBy);

  // Reported to the service; if the service goes on, the run fails with the same reason.
  std::vector<std::string> reported;
  ServiceStop recording;
  recording.Failed = [&reported](const common::Error& e) { reported.push_back(e.message); };
  auto recorded = factoryWith(reportedTo, recording).NewClientConnection("app-1", std::nullopt);
  auto run = pool_.run(recorded->Run());
  ASSERT_FALSE(run.ok());
  EXPECT_THAT(run.error().message, testing::StartsWith(reason + ": "));
  EXPECT_EQ(reported, std::vector<std::string>{run.error().message});

  // The daemon ends the process with it.
  auto conn = factoryWith(endedBy, DaemonStop(false)).NewClientConnection("app-1", std::nullopt);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT((log_.stop(), (void)pool_.run(conn->Run())), testing::ExitedWithCode(1), reason);
}

}  // namespace
}  // namespace icapd
