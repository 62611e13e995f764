// The module's basic duties through Squid: the session mark, X-Ecap, the substitution and
// its Content-Length, bodies too large for the daemon, and a daemon that is missing, real,
// or killed and restarted. The fixture is in squid_relay_fixture.hpp.

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "squid_relay_fixture.hpp"
#include "support/log_capture.hpp"

namespace squid_e2e {
namespace {

TEST_F(SquidRelay, DaemonReplacementReachesTheOriginWithItsLength) {
  ASSERT_EQ(loginForm.size(), 60u);
  StubDaemon daemon(root_.socketPath());

  const Upstream upstream = post(loginForm);

  std::string expected = loginForm;
  expected.replace(expected.find(marker), marker.size(), secret);
  EXPECT_EQ(upstream.body, expected);
  EXPECT_EQ(upstream.header("Content-Length"), "64");
  EXPECT_EQ(upstream.header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) ");
  EXPECT_EQ(upstream.headers.count("User-Agent"), 1u);
  EXPECT_TRUE(upstream.header("X-Ecap").value_or("").starts_with("ecap://"))
      << upstream.header("X-Ecap").value_or("(none)");

  const auto frames = daemon.requests();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].uri, loginUrl());
  EXPECT_EQ(frames[0].headers.at("User-Agent"), browserAgent);  // session mark kept for the daemon
  EXPECT_EQ(frames[0].headers.at("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(frames[0].headers.at("Transfer-Encoding"), "");
  EXPECT_EQ(frames[0].body, loginForm);
}

// A declared length of 16384 bytes is past what the daemon takes: the upload streams on
// untouched, and the daemon never hears of it.
TEST_F(SquidRelay, LargeUploadSkipsTheDaemonAndArrivesIntact) {
  StubDaemon daemon(root_.socketPath());
  std::string upload(16384, 'u');
  for (std::size_t i = 0; i < upload.size(); i += 100)
    upload[i] = static_cast<char>('a' + i / 100 % 26);
  upload.replace(upload.size() - marker.size() - 1, marker.size(), marker);

  const Upstream upstream = post(upload);

  EXPECT_TRUE(upstream.body == upload) << "upstream body of " << upstream.body.size() << " bytes";
  EXPECT_EQ(upstream.header("Content-Length"), "16384");
  EXPECT_EQ(daemon.requests().size(), 0u);
}

TEST_F(SquidRelay, WithoutTheDaemonTheBodyPassesUnchanged) {
  const Upstream upstream = post(loginForm);

  EXPECT_EQ(upstream.body, loginForm);
  EXPECT_EQ(upstream.header("Content-Length"), "60");
  EXPECT_EQ(upstream.header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) ");
  // Squid in the foreground keeps its standard error, where the module reports.
  EXPECT_TRUE(squid_->waitForErr("\nConnection to local socket failed", 5s)) << squid_->err();
  // Squid's own log has it too, as one entry of its own, for hosts that discard standard error.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string cacheLog;
  while ((cacheLog = support::readFile(runDir_ / "cache.log")).find("| Connection to local socket failed\n") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_NE(cacheLog.find("| Connection to local socket failed\n"), std::string::npos) << cacheLog;
}

// The real daemon, which as built today answers "NOPE" to every frame. It runs with the
// group proxy, so the socket it creates (mode 0770) is open to Squid's effective user.
TEST_F(SquidRelay, RealDaemonAnswersNopeAndTheBodyPassesUnchanged) {
  const fs::path daemonBinary = binaryDir / "tools/olvane-icap/olvane-icap";
  if (!fs::exists(daemonBinary)) GTEST_SKIP() << "olvane-icap is not built";
  root_.writeSettings(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n");
  support::Process daemon(
      root_.wrap({"setpriv", "--regid", "proxy", "--clear-groups", daemonBinary.string(), "-run"}),
      {"NERIN_LOG_LEVEL=DEBUG"});
  ASSERT_TRUE(support::waitForPath(root_.socketPath())) << daemon.err();

  const Upstream upstream = post(loginForm);

  EXPECT_EQ(upstream.body, loginForm);
  EXPECT_EQ(upstream.header("Content-Length"), "60");
  EXPECT_EQ(upstream.header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) ");
  EXPECT_TRUE(daemon.waitForErr("Sending NOP", 5s)) << daemon.err();
  EXPECT_EQ(squid_->err().find("Connection to local socket failed"), std::string::npos)
      << squid_->err();
}

// Traffic that runs through the phases of a daemon outage. A request counts for a phase
// when it started and ended in it, so the checks know that requests really met the
// daemon up, gone and back, however slowly the machine runs.
class PhasedTraffic {
 public:
  enum Phase { kUp, kDown, kRestarting, kBack };
  struct Outcome {
    Phase started, ended;
    int curlStatus;
    std::string body;
  };

  void enter(Phase phase) { phase_ = phase; }
  void record(Phase started, int curlStatus, std::string body) {
    std::lock_guard lock(m_);
    outcomes_.push_back({started, phase_, curlStatus, std::move(body)});
  }
  Phase phase() const { return phase_; }
  size_t within(Phase phase) const {
    std::lock_guard lock(m_);
    return std::count_if(outcomes_.begin(), outcomes_.end(),
                         [&](const Outcome& o) { return o.started == phase && o.ended == phase; });
  }
  // Polls until `count` requests fell within `phase`.
  bool waitWithin(Phase phase, size_t count, std::chrono::seconds timeout = 60s) const {
    for (const auto end = std::chrono::steady_clock::now() + timeout; within(phase) < count;) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
  std::vector<Outcome> outcomes() const {
    std::lock_guard lock(m_);
    return outcomes_;
  }

 private:
  std::atomic<Phase> phase_ = kUp;
  mutable std::mutex m_;
  std::vector<Outcome> outcomes_;
};

// The daemon dies (SIGKILL, leaving its socket file behind) and comes back while requests
// keep flowing: every request passes unchanged, none hangs, Squid keeps running and the
// restarted daemon replaces the stale socket file.
TEST_F(SquidRelay, DaemonKilledAndRestartedWhileTrafficFlows) {
  const fs::path daemonBinary = binaryDir / "tools/olvane-icap/olvane-icap";
  if (!fs::exists(daemonBinary)) GTEST_SKIP() << "olvane-icap is not built";
  root_.writeSettings(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n");
  const auto startDaemon = [&] {
    return std::make_unique<support::Process>(
        root_.wrap({"setpriv", "--regid", "proxy", "--clear-groups", daemonBinary.string(), "-run"}),
        std::vector<std::string>{"NERIN_LOG_LEVEL=DEBUG"});
  };
  auto daemon = startDaemon();
  ASSERT_TRUE(support::waitForListening(root_.socketPath())) << daemon->err();

  std::atomic<bool> stop = false;
  PhasedTraffic traffic;
  auto sending = std::async(std::launch::async, [&] {
    const fs::path bodyFile = runDir_ / "traffic-body";
    std::ofstream(bodyFile, std::ios::binary) << loginForm;
    while (!stop) {
      const auto started = traffic.phase();
      const auto result = support::run(
          {"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(squidPort_), "-A",
           browserAgent, "-H", "Content-Type: application/x-www-form-urlencoded", "-H", "Expect:",
           "--data-binary", "@" + bodyFile.string(), loginUrl()});
      traffic.record(started, result.status.code, parseEcho(result.out).body);
    }
  });
  // Stops the traffic however the test ends, before the fixture takes Squid away.
  struct StopTraffic {
    std::atomic<bool>& stop;
    std::future<void>& sending;
    ~StopTraffic() {
      stop = true;
      if (sending.valid()) sending.wait();
    }
  } stopTraffic{stop, sending};

  ASSERT_TRUE(traffic.waitWithin(PhasedTraffic::kUp, 3)) << traffic.within(PhasedTraffic::kUp);
  EXPECT_TRUE(daemon->waitForErr("Sending NOP", 10s)) << daemon->err();
  EXPECT_EQ(support::occurrences(squid_->err(), "Connection to local socket failed"), 0u) << squid_->err();
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait(10s).has_value());
  traffic.enter(PhasedTraffic::kDown);
  EXPECT_TRUE(fs::exists(root_.socketPath())) << "a killed daemon leaves its socket file";
  ASSERT_TRUE(traffic.waitWithin(PhasedTraffic::kDown, 3)) << traffic.within(PhasedTraffic::kDown);
  // The module met the stale socket file and no daemon behind it.
  EXPECT_TRUE(squid_->waitForErr("Connection to local socket failed", 10s)) << squid_->err();

  traffic.enter(PhasedTraffic::kRestarting);
  daemon = startDaemon();
  ASSERT_TRUE(support::waitForListening(root_.socketPath())) << daemon->err();
  traffic.enter(PhasedTraffic::kBack);
  ASSERT_TRUE(traffic.waitWithin(PhasedTraffic::kBack, 3)) << traffic.within(PhasedTraffic::kBack);
  EXPECT_TRUE(daemon->waitForErr("Sending NOP", 10s)) << "the restarted daemon answered: " << daemon->err();
  stop = true;
  sending.get();

  const auto outcomes = traffic.outcomes();
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].curlStatus, 0) << "request " << i;
    EXPECT_EQ(outcomes[i].body, loginForm) << "request " << i;
  }
  EXPECT_FALSE(squid_->wait(0ms).has_value()) << "Squid stopped: " << squid_->err();
}

}  // namespace
}  // namespace squid_e2e
