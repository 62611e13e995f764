// The built daemon as a black box: its command line, and its local socket inside a
// private /opt/olvane.

#include <sys/stat.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "localframe/localframe.hpp"
#include "support/local_socket.hpp"
#include "support/notify_socket.hpp"
#include "support/olvane_root.hpp"
#include "support/process.hpp"

namespace {

const std::string kDaemon = OLVANE_BINARY_DIR "/tools/olvane-icap/olvane-icap";
const std::string kUsageStart = "\nUsage: olvane-icap [COMMAND] [OPTION]\n\nPossible commands are:\n";
const std::string kMissing =
    "File /opt/olvane/etc/web-proxy-config.toml is missing.\nPlease download the config file from Olvane admin UI\n";

// Runs the daemon with an empty /opt/olvane (no settings file).
support::RunResult runWithoutSettings(std::vector<std::string> args) {
  support::OlvaneRoot root;
  args.insert(args.begin(), kDaemon);
  return support::run(root.wrap(args));
}

TEST(CommandLineDecisions, WithoutSettingsFile) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdoutStart;
  };
  const Case cases[] = {
      {{}, 1, kUsageStart},
      {{"-help"}, 1, kUsageStart},
      {{"-h"}, 2, kUsageStart},
      {{"-nope"}, 2, kUsageStart},
      {{"-run=perhaps"}, 2, kUsageStart},
      {{"-run", "-register"}, 1, "only specify -register or -run\n" + kUsageStart},
      {{"-run", "-register", "-version"}, 0, "only specify -register or -run\nOlvane Web Proxy\nVersion "},
      {{"--version"}, 0, "Olvane Web Proxy\nVersion "},
      {{"-v", "-run"}, 0, "Olvane Web Proxy\nVersion "},
      // Modes that get past the command line stop at the missing settings file.
      {{"-run"}, 1, kMissing},
      {{"-register"}, 1, kMissing},
      {{"-help", "-run"}, 1, kMissing},
      {{"-help=false"}, 1, kMissing},
  };
  for (const auto& c : cases) {
    std::string name = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    auto result = runWithoutSettings(c.args);
    EXPECT_TRUE(result.status.exited) << name;
    EXPECT_EQ(result.status.code, c.status) << name;
    EXPECT_TRUE(result.out.starts_with(c.stdoutStart)) << name << "\n" << result.out;
  }
}

TEST(CommandLineDecisions, ErrorLinesGoToStandardError) {
  auto result = runWithoutSettings({"-nope"});
  EXPECT_EQ(result.err, "flag provided but not defined: -nope\n");
}

TEST(CommandLineDecisions, VersionBlock) {
  auto result = runWithoutSettings({"-version"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      result.out, m,
      std::regex(R"(^Olvane Web Proxy\nVersion \d+\.\d+\.\d+-\d+ \(([0-9a-f]{40})\)\nBuild date (\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}[+-]\d{4})\nCopyright .*\d{4}.*\n$)")))
      << result.out;
}

int occurrences(const std::string& text, const std::string& part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class RunningDaemon : public testing::Test {
 protected:
  // `launcher` goes before the daemon's own command line (prlimit, for one).
  void start(const std::string& settings, std::vector<std::string> env = {}, std::vector<std::string> launcher = {}) {
    root_.writeSettings(settings);
    // A stale socket file from an earlier run must not stop the start.
    std::ofstream(root_.socketPath()) << "stale";
    launcher.insert(launcher.end(), {kDaemon, "-run"});
    daemon_ = std::make_unique<support::Process>(root_.wrap(launcher), env);
    // Wait until the socket accepts connections: whether "Listening" reaches standard
    // error depends on the level and the routing under test.
    ASSERT_TRUE(support::waitForListening(root_.socketPath())) << daemon_->err();
  }

  support::OlvaneRoot root_;
  std::unique_ptr<support::Process> daemon_;
};

TEST_F(RunningDaemon, AnswersFramesAndStopsCleanlyOnSigterm) {
  start(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n");

  struct stat st{};
  ASSERT_EQ(::stat(root_.socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0770u);

  std::string frame = localframe::encode("http://example.test/login",
                                         {"", "application/x-www-form-urlencoded", "Mozilla Session=abc"},
                                         "user=a&password=b")
                          .value();
  EXPECT_EQ(support::exchange(root_.socketPath(), frame), "NOPE");
  // A frame cut inside the header records gets no reply at all.
  EXPECT_EQ(support::exchange(root_.socketPath(), frame.substr(0, 30)), "");

  daemon_->signal(SIGTERM);
  auto status = daemon_->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(daemon_->err().find("Caught signal terminated: shutting down."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(root_.socketPath()));
}

TEST_F(RunningDaemon, HangupIsNotedAndServingGoesOn) {
  start(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n");
  const std::string noted = "[INFO] Caught signal hangup: nothing to reload, settings are read at start only";
  for (int hangup = 1; hangup <= 2; ++hangup) {
    daemon_->signal(SIGHUP);
    // Each hangup gets its own line: the handler waits again after every one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (occurrences(daemon_->err(), noted) < hangup && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(occurrences(daemon_->err(), noted), hangup) << daemon_->err();
    EXPECT_EQ(support::exchange(root_.socketPath(), localframe::encode("/", {"", "", ""}, "x").value()), "NOPE");
    EXPECT_TRUE(std::filesystem::exists(root_.socketPath()));
  }
  daemon_->signal(SIGTERM);
  auto status = daemon_->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST_F(RunningDaemon, LogRoutingFollowsSettings) {
  // Without send_regular_events_to_stdout, levelled lines stop once the settings are loaded;
  // the plain logger's lines (socket set-up, signals) still appear.
  start(std::string(support::kUnreachablePlatform) + "API_CA_CRT = \"x\"\n", {"NERIN_LOG_LEVEL=DEBUG", "NERIN_TRACE=10"});
  daemon_->signal(SIGINT);
  ASSERT_TRUE(daemon_->wait().has_value());
  std::string err = daemon_->err();
  EXPECT_NE(err.find("[10] config.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find("All settings keys for the service: api_ca_crt"), std::string::npos) << err;
  EXPECT_EQ(err.find("Using config file"), std::string::npos) << err;
  EXPECT_NE(err.find("Caught signal interrupt: shutting down."), std::string::npos) << err;
}

TEST_F(RunningDaemon, LowerCaseLevelNameLeavesWarning) {
  start(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n", {"NERIN_LOG_LEVEL=info"});
  // An empty body is reported at INFO (suppressed), an oversized one at ERROR (shown).
  EXPECT_EQ(support::exchange(root_.socketPath(), localframe::encode("/", {"", "", ""}, "").value()), "NOPE");
  std::string frame = localframe::encode("/", {"", "", ""}, std::string(16385, 'x')).value();
  EXPECT_EQ(support::exchange(root_.socketPath(), frame), "NOPE");
  ASSERT_TRUE(daemon_->waitForErr("[ERROR] Chunk too large, ignoring"));
  EXPECT_EQ(daemon_->err().find("No body, ignoring"), std::string::npos);
  EXPECT_EQ(daemon_->err().find("Starting Olvane Web Proxy.."), std::string::npos);
}

TEST_F(RunningDaemon, ServesConnectionsConcurrently) {
  start(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n");
  // A peer that connects and never finishes its frame must not hold up others.
  int idle = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, root_.socketPath().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string frame = localframe::encode("/", {"", "", ""}, "x").value();
  EXPECT_EQ(support::exchange(root_.socketPath(), frame), "NOPE");

  // The idle peer then writes its frame in two pieces and still gets its answer.
  const std::size_t half = frame.size() / 2;
  ASSERT_EQ(::write(idle, frame.data(), half), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(::write(idle, frame.data() + half, frame.size() - half), static_cast<ssize_t>(frame.size() - half));
  ::shutdown(idle, SHUT_WR);
  std::string reply;
  char buffer[64];
  for (ssize_t n; (n = ::read(idle, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(reply, "NOPE");
  ::close(idle);
}

TEST(DaemonStartFailures, UnreadableSettingsAndMissingSocketDirectory) {
  {
    support::OlvaneRoot root;
    root.writeSettings("a = = 1");
    auto result = support::run(root.wrap({kDaemon, "-run"}));
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.find("*** FATAL ERROR While parsing config"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("Server stopped ***"), std::string::npos) << result.err;
  }
  {
    // A settings path that is a directory is no empty settings file.
    support::OlvaneRoot root;
    std::filesystem::create_directory(root.etc() / "web-proxy-config.toml");
    auto result = support::run(root.wrap({kDaemon, "-run"}));
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.find("*** FATAL ERROR read /opt/olvane/etc/web-proxy-config.toml: Is a directory. Server "
                              "stopped ***"),
              std::string::npos)
        << result.err;
  }
  {
    support::OlvaneRoot root;
    root.writeSettings(support::kUnreachablePlatform);
    std::filesystem::remove_all(root.dir() / "sockets");
    auto result = support::run(root.wrap({kDaemon, "-run"}));
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.find("Listen error:listen unix /opt/olvane/sockets/socket"), std::string::npos)
        << result.err;
  }
  for (const char* cookies : {"", "known_lb_cookies = \"\"\n"}) {
    // HA mode without cookie names would run unpinned: refused before anything is dialled.
    support::OlvaneRoot root;
    root.writeSettings(std::string(support::kUnreachablePlatform) + "enable_ha_mode = true\n" + cookies);
    auto result = support::run(root.wrap({kDaemon, "-run"}));
    EXPECT_EQ(result.status.code, 1);
    EXPECT_NE(result.err.find("No known load balancer cookies specified\n"), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("Listening"), std::string::npos) << result.err;
  }
}

}  // namespace

namespace {

TEST_F(RunningDaemon, SurvivesAFloodOfMalformedFrames) {
  start(std::string(support::kUnreachablePlatform));
  const std::string valid = localframe::encode("http://example.test/login",
                                               {"", "application/x-www-form-urlencoded", "Mozilla Session=abc"},
                                               "user=a&password=b")
                                .value();
  std::mt19937 random(7);
  for (int i = 0; i < 2000; ++i) {
    std::string frame = valid;
    if (i % 2) {
      // Damaged copies of a real frame reach deeper into the decoder than noise does.
      for (int flips = 1 + random() % 4; flips > 0; --flips) frame[random() % frame.size()] = char(random());
      frame.resize(random() % (frame.size() + 1));
    } else {
      frame.assign(random() % 300, '\0');
      for (char& c : frame) c = char(random());
    }
    const auto reply = support::exchange(root_.socketPath(), frame);
    ASSERT_TRUE(reply.has_value()) << "daemon stopped serving at frame " << i << ": " << daemon_->err();
  }
  EXPECT_EQ(support::exchange(root_.socketPath(), valid), "NOPE");
  EXPECT_FALSE(daemon_->wait(std::chrono::milliseconds(0)).has_value()) << daemon_->err();
}

// A local peer connected to the daemon's socket that has sent one byte of its frame.
int startedPeer(const std::filesystem::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::write(fd, "\0", 1) != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// More stuck peers than the daemon has descriptors: accepting pauses with a warning at most
// once a second instead of ending the service, and serving goes on once they are gone.
// A peer that never finishes its frame is closed after the daemon's bound (15 s).
TEST_F(RunningDaemon, OutOfDescriptorsPausesAcceptingAndStuckPeersAreClosed) {
#if defined(__SANITIZE_ADDRESS__)
  // UndefinedBehaviorSanitizer, built in with AddressSanitizer here, probes whether an
  // object's vtable is readable through a pipe: with the descriptor table full that probe
  // fails and every virtual call reports a false "invalid vptr". The release and
  // ThreadSanitizer builds run this test.
  GTEST_SKIP() << "UBSan's vptr check needs free descriptors";
#endif
  start(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n", {},
        {"prlimit", "--nofile=96"});
  const std::string warning = "[WARNING] accept: Too many open files, retrying";
  std::vector<int> peers;
  for (int i = 0; i < 150; ++i)
    if (const int fd = startedPeer(root_.socketPath()); fd >= 0) peers.push_back(fd);
  ASSERT_TRUE(daemon_->waitForErr(warning, std::chrono::seconds(20))) << daemon_->err();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto warnings = [&] {
    const std::string err = daemon_->err();
    std::size_t n = 0;
    for (auto at = err.find(warning); at != std::string::npos; at = err.find(warning, at + 1)) ++n;
    return n;
  };
  EXPECT_LE(warnings(), 5u) << "at most one warning a second";
  EXPECT_FALSE(daemon_->wait(std::chrono::milliseconds(0)).has_value()) << daemon_->err();

  for (int fd : peers) ::close(fd);
  const std::string frame = localframe::encode("/", {"", "", ""}, "x").value();
  std::optional<std::string> reply;
  for (int attempt = 0; attempt < 50 && reply != "NOPE"; ++attempt) {
    reply = support::exchange(root_.socketPath(), frame);
    if (reply != "NOPE") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(reply, "NOPE") << daemon_->err();

  const int stuck = startedPeer(root_.socketPath());
  ASSERT_GE(stuck, 0);
  timeval limit{40, 0};
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const auto connected = std::chrono::steady_clock::now();
  char byte;
  const ssize_t n = ::read(stuck, &byte, 1);
  const auto waited = std::chrono::steady_clock::now() - connected;
  ::close(stuck);
  EXPECT_EQ(n, 0) << "closed unanswered";
  EXPECT_GE(waited, std::chrono::seconds(14));
  EXPECT_LT(waited, std::chrono::seconds(35));
  EXPECT_FALSE(daemon_->wait(std::chrono::milliseconds(0)).has_value()) << daemon_->err();
}

// The stop waits for every connection accepted, a frame still arriving among them, and
// answers it; a second SIGTERM ends that wait at once, and the exit is still orderly.
TEST_F(RunningDaemon, TheStopAnswersAFrameStillArrivingUnlessASecondSignalCutsItShort) {
  const std::string frame = localframe::encode("/", {"", "", ""}, "x").value();
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "second SIGTERM" : "one SIGTERM");
    start(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n");
    const int peer = startedPeer(root_.socketPath());  // the frame's first byte only
    ASSERT_GE(peer, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accepted meanwhile
    daemon_->signal(SIGTERM);
    ASSERT_TRUE(daemon_->waitForErr("Caught signal terminated: shutting down.")) << daemon_->err();
    EXPECT_FALSE(daemon_->wait(std::chrono::seconds(1)).has_value()) << "the stop cut an accepted connection";
    if (cut) {
      const auto signalled = std::chrono::steady_clock::now();
      daemon_->signal(SIGTERM);
      auto status = daemon_->wait(std::chrono::seconds(8));
      ASSERT_TRUE(status && status->exited) << daemon_->err();
      EXPECT_EQ(status->code, 0);
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5)) << "the drain went on";
      EXPECT_NE(daemon_->err().find("Caught signal terminated again: stopping without waiting"), std::string::npos)
          << daemon_->err();
    } else {
      ASSERT_EQ(::write(peer, frame.data() + 1, frame.size() - 1), static_cast<ssize_t>(frame.size() - 1));
      ::shutdown(peer, SHUT_WR);
      std::string reply;
      char buffer[64];
      for (ssize_t n; (n = ::read(peer, buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
      EXPECT_EQ(reply, "NOPE");
      auto status = daemon_->wait(std::chrono::seconds(8));
      ASSERT_TRUE(status && status->exited) << daemon_->err();
      EXPECT_EQ(status->code, 0);
    }
    ::close(peer);
  }
}

// With its descriptor table full for longer than the watchdog interval, the daemon rides
// the shortage out: its heartbeats go on, so the service manager does not end it.
TEST_F(RunningDaemon, HeartbeatsGoOnWhileTheDescriptorTableIsFull) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check needs free descriptors";  // as above
#endif
  support::NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  start(std::string(support::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n",
        {manager.environment(), "WATCHDOG_USEC=400000"}, {"prlimit", "--nofile=96"});
  std::vector<int> peers;
  for (int i = 0; i < 150; ++i)
    if (const int fd = startedPeer(root_.socketPath()); fd >= 0) peers.push_back(fd);
  ASSERT_TRUE(daemon_->waitForErr("[WARNING] accept: Too many open files, retrying", std::chrono::seconds(20)))
      << daemon_->err();
  // Twice the watchdog interval, the table full all along (the stuck peers stay 15 s).
  EXPECT_GE(manager.heartbeatsWithin(std::chrono::milliseconds(800)), 3) << daemon_->err();
  EXPECT_FALSE(daemon_->wait(std::chrono::milliseconds(0)).has_value()) << daemon_->err();
  EXPECT_EQ(daemon_->err().find("Cannot notify the service manager"), std::string::npos) << daemon_->err();
  for (int fd : peers) ::close(fd);
}

// Verification switched off is said once at start; nothing else would tell.
TEST_F(RunningDaemon, InsecureTlsIsWarnedOnceAtStart) {
  start(std::string(support::kUnreachablePlatform) +
        "[tls]\ninsecure = true\n[shared]\nsend_regular_events_to_stdout = true\n");
  const std::string warning = "[WARNING] tls.insecure is set: the platform's TLS certificates and host names are not verified";
  ASSERT_TRUE(daemon_->waitForErr(warning)) << daemon_->err();
  ASSERT_TRUE(daemon_->waitForErr("Waiting 2 sec before reconnect attempt", std::chrono::seconds(20))) << daemon_->err();
  const std::string err = daemon_->err();
  EXPECT_EQ(err.find(warning), err.rfind(warning)) << "once, not per connection attempt";
}

}  // namespace
