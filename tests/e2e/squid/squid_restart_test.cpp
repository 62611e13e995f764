// The real daemon behind Squid, connected to the platform simulator, restarted while logins
// flow, the way systemd restarts it with olvane-icap.socket: the listening socket stays with
// the service manager (tests/support/socket_manager.py), the module's connections wait in
// its queue while no daemon runs, and the new daemon takes the announced session from its
// state file. Every login is substituted; none passes with the placeholder.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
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
  ASSERT_TRUE(support::waitForPath(root_.socketPath())) << manager.err();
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

  // Logins back to back, each remembering whether it started while the daemon restarted.
  std::atomic<bool> stop = false, restarting = false;
  std::mutex m;
  std::vector<std::pair<bool, std::string>> bodies;  // started while restarting, what the origin got
  auto sending = std::async(std::launch::async, [&] {
    const fs::path bodyFile = runDir_ / "login-body";
    std::ofstream(bodyFile, std::ios::binary) << loginForm;
    while (!stop) {
      const bool duringRestart = restarting;
      const auto result = support::run(
          {"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(squidPort_), "-A",
           browserAgent, "-H", "Content-Type: " + formType, "-H", "Expect:", "--data-binary",
           "@" + bodyFile.string(), loginUrl()});
      std::lock_guard lock(m);
      bodies.emplace_back(duringRestart, result.status.code == 0 ? parseEcho(result.out).body : "curl failed");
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
  const auto sent = [&] {
    std::lock_guard lock(m);
    return bodies.size();
  };
  const auto waitForSent = [&](size_t count) {
    for (const auto end = std::chrono::steady_clock::now() + 60s; sent() < count;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };

  ASSERT_TRUE(waitForSent(3));
  restarting = true;
  manager.signal(SIGHUP);
  // The old daemon has ended and the new one has taken the socket and its connection.
  const auto restarted = [&] { return support::occurrences(manager.out(), "started ") == 2; };
  for (const auto end = std::chrono::steady_clock::now() + 20s; !restarted() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(restarted()) << manager.out() << manager.err();
  ASSERT_TRUE(platform.control().waitForRegistered(1, 20s).ok()) << manager.err();
  const size_t atRestart = sent();
  restarting = false;
  ASSERT_TRUE(waitForSent(atRestart + 3));
  stop = true;
  sending.get();

  size_t duringRestart = 0;
  for (size_t i = 0; i < bodies.size(); ++i) {
    duringRestart += bodies[i].first;
    EXPECT_EQ(bodies[i].second, expected) << "login " << i << (bodies[i].first ? ", sent during the restart" : "");
  }
  EXPECT_GE(duringRestart, 1u) << "no login was sent while the daemon restarted";
  EXPECT_NE(manager.err().find("Restored 1 sessions"), std::string::npos) << manager.err();
  EXPECT_EQ(squid_->err().find("Connection to local socket failed"), std::string::npos) << squid_->err();
  manager.signal(SIGTERM);
  EXPECT_TRUE(manager.wait(10s).has_value());
}

}  // namespace
}  // namespace squid_e2e
