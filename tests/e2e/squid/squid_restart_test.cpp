// The real daemon behind Squid, connected to the platform simulator, restarted while logins
// flow, the way systemd restarts it with olvane-icap.socket: the listening socket stays with
// the service manager (tests/support/socket_manager.py), the module's connections wait in
// its queue while no daemon runs, and the new daemon takes the announced session from its
// state file. Every login is substituted; none passes with the placeholder.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>

#include "squid_relay_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/sim_fixture.hpp"

namespace squid_e2e {
namespace {

const std::string kPassword = "RealPassword42";  // unchanged by the form escaping

// One rdp-proxy connection to the simulator, log lines on standard error.
std::string simSettings(const support::SimProcess& platform) {
  return "API_CA_CRT = \"\"\"\n" + platform.caPem() + "\"\"\"\n" +
         "auth_credentials_client_id = \"sim-client\"\n"
         "auth_credentials_client_secret = \"sim-secret\"\n"
         "olvane_public_endpoint = \"" + platform.publicEndpoint() + "\"\n" +
         "certificate_file = \"/opt/olvane/etc/icap.crt\"\n"
         "private_key_file = \"/opt/olvane/etc/icap.key\"\n"
         "web_proxy_name = \"squid-e2e\"\n"
         "ws_keepalive_interval_sec = 30\n"
         "olvane_rdp_proxy_enabled = true\n"
         "olvane_instance_rdp_proxy_endpoint = \"" + platform.controlUrl("/rdp-proxy") + "\"\n" +
         "\n[shared]\nsend_regular_events_to_stdout = true\n";
}

TEST_F(SquidRelay, LoginsDuringARestartUnderSocketActivationAreAllSubstituted) {
  const fs::path daemonBinary = binaryDir / "tools/olvane-icap/olvane-icap";
  if (!fs::exists(daemonBinary)) GTEST_SKIP() << "olvane-icap is not built";
  support::SimProcess platform;
  ASSERT_TRUE(platform.ready()) << platform.error();
  root_.writeSettings(simSettings(platform));
  const auto enrolled = support::run(root_.wrap({daemonBinary.string(), "-register"}), {}, {}, 30s);
  ASSERT_EQ(enrolled.status.code, 0) << enrolled.err;

  support::Process manager(
      root_.wrap({"python3", (sourceDir / "tests/support/socket_manager.py").string(), std::string(localframe::kSocketPath),
                  "770", "proxy", "--", daemonBinary.string(), "-run"}),
      {"NERIN_LOG_LEVEL=DEBUG"});
  ASSERT_TRUE(support::waitForPath(root_.socketPath(), 30s)) << manager.err();
  ASSERT_TRUE(platform.control().waitForRegistered(1, 20s).ok()) << manager.err();
  model::WebServiceObject service;
  service.RandomKey = marker;
  service.Address = originUrl("/");
  service.LoginRequestUrl = loginUrl();
  service.LoginRequestPasswordProperty = "password";
  service.Password = kPassword;
  ASSERT_TRUE(platform.control().announce({"4f1c-77", {service}, "", ""}).ok());
  std::string expected = loginForm;
  expected.replace(expected.find(marker), marker.size(), kPassword);

  // Logins back to back, each with the times it was sent and answered.
  using Clock = std::chrono::steady_clock;
  struct Login {
    Clock::time_point sent, answered;
    std::string body;  // what the origin received
  };
  std::atomic<bool> stop = false;
  std::mutex m;
  std::vector<Login> logins;
  auto sending = std::async(std::launch::async, [&] {
    const fs::path bodyFile = runDir_ / "login-body";
    std::ofstream(bodyFile, std::ios::binary) << loginForm;
    while (!stop) {
      const auto sent = Clock::now();
      const auto result = support::run(
          {"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(squidPort_), "-A",
           browserAgent, "-H", "Content-Type: " + formType, "-H", "Expect:", "--data-binary",
           "@" + bodyFile.string(), loginUrl()});
      std::lock_guard lock(m);
      logins.push_back({sent, Clock::now(), result.status.code == 0 ? parseEcho(result.out).body : "curl failed"});
    }
  });
  struct StopSending {
    std::atomic<bool>& stop;
    std::future<void>& sending;
    ~StopSending() {
      stop = true;
      if (sending.valid()) sending.wait();
    }
  } stopSending{stop, sending};
  const auto sentSoFar = [&] {
    std::lock_guard lock(m);
    return logins.size();
  };
  const auto waitUntil = [](const std::function<bool()>& done, std::chrono::seconds timeout) {
    for (const auto end = Clock::now() + timeout; !done() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    return done();
  };

  ASSERT_TRUE(waitUntil([&] { return sentSoFar() >= 3; }, 60s));
  manager.signal(SIGHUP);
  ASSERT_TRUE(waitUntil([&] { return manager.out().find("ended ") != std::string::npos; }, 20s)) << manager.out();
  // The old daemon has ended by now: a login sent before and answered after this moment was
  // answered by the new one.
  const auto oldEnded = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return support::occurrences(manager.out(), "started ") == 2; }, 20s)) << manager.out();
  ASSERT_TRUE(platform.control().waitForRegistered(1, 20s).ok()) << manager.err();
  const size_t afterRestart = sentSoFar() + 3;
  ASSERT_TRUE(waitUntil([&] { return sentSoFar() >= afterRestart; }, 60s));
  stop = true;
  sending.get();

  size_t acrossTheRestart = 0;
  for (size_t i = 0; i < logins.size(); ++i) {
    const bool across = logins[i].sent < oldEnded && logins[i].answered > oldEnded;
    acrossTheRestart += across;
    EXPECT_EQ(logins[i].body, expected) << "login " << i << (across ? ", sent across the restart" : "");
  }
  EXPECT_GE(acrossTheRestart, 1u) << "no login was sent while the daemon restarted";
  EXPECT_NE(manager.err().find("Restored 1 sessions"), std::string::npos) << manager.err();
  EXPECT_EQ(squid_->err().find("Connection to local socket failed"), std::string::npos) << squid_->err();
  manager.signal(SIGTERM);
  EXPECT_TRUE(manager.wait(10s).has_value());
}

}  // namespace
}  // namespace squid_e2e
