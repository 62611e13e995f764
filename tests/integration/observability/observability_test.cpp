// What an operator and a security team see of the daemon's work: one audit event per
// login that reaches the password step, in CEF and in plain form, on a loopback syslog
// listener; a stalled listener costing events, not exchanges; the /metrics page after a
// known sequence of exchanges, read with Prometheus's own parser; and a metrics address
// the daemon refuses to serve.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <toml++/toml.h>

#include "localframe/localframe.hpp"
#include "support/local_socket.hpp"
#include "support/olvane_root.hpp"
#include "support/process.hpp"
#include "support/sim_fixture.hpp"
#include "support/syslog_listener.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;

const std::string kDaemon = OLVANE_BINARY_DIR "/tools/olvane-icap/olvane-icap";
const fs::path kCorpus = OLVANE_SOURCE_DIR "/tests/fuzz/frame_decoder/corpus";
constexpr const char* kPlaceholder = "Xq81PlaceH";
constexpr const char* kPassword = "pw-4f9c-real";

// A local syslog socket whose server has stopped reading: once its queue is full, every
// send to it blocks.
class StalledSyslog {
 public:
  StalledSyslog() : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind " + path_.string());
  }
  ~StalledSyslog() {
    ::close(fd_);
    fs::remove_all(path_.parent_path());
  }
  StalledSyslog(const StalledSyslog&) = delete;
  StalledSyslog& operator=(const StalledSyslog&) = delete;

  const fs::path& path() const { return path_; }

 private:
  static fs::path makePath() {
    std::string pattern = (fs::temp_directory_path() / "stalled-syslog-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return fs::path(pattern) / "log";
  }

  const fs::path path_ = makePath();
  int fd_;
};

// A syslog collector on a loopback TCP port. A reading one collects every line of every
// connection; a stuck one accepts connections and never reads them, with a small receive
// buffer so that they fill soon. restart() drops the listener and every connection, then
// listens again on the same port, as a collector that restarts does.
class TcpCollector {
 public:
  explicit TcpCollector(bool reading) : reading_(reading) {
    listen(0);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpCollector() {
    stop_ = true;
    thread_.join();
    closeAll();
  }
  TcpCollector(const TcpCollector&) = delete;
  TcpCollector& operator=(const TcpCollector&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Closes everything, runs `whileAway`, then listens again on the same port.
  void restart(const std::function<void()>& whileAway) {
    {
      std::lock_guard lock(m_);
      closeAll();
      text_.clear();
    }
    whileAway();
    std::lock_guard lock(m_);
    listen(port_);
  }

  // Waits until what arrived since the last restart holds `part`.
  bool waitFor(const std::string& part, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (text_.find(part) != std::string::npos) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string text() const {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  void listen(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1, small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!reading_) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("collector cannot listen");
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }

  void closeAll() {
    if (listener_ >= 0) ::close(std::exchange(listener_, -1));
    for (int fd : connections_) ::close(fd);
    connections_.clear();
  }

  void run() {
    while (!stop_) {
      {
        std::lock_guard lock(m_);
        if (listener_ >= 0)
          for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
            connections_.push_back(fd);
        if (reading_) {
          char chunk[16384];
          for (int fd : connections_)
            for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) text_.append(chunk, static_cast<size_t>(n));
        }
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  const bool reading_;
  mutable std::mutex m_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> connections_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Fills a Unix datagram socket's queue from the test's side, so that the next send to it
// blocks until its sender gives up.
void fillQueue(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const std::string filler(512, 'f');
  while (::sendto(fd, filler.data(), filler.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) > 0) {
  }
  ::close(fd);
}

// A TCP port on loopback that nothing listens on at the moment.
int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Matched by its address's prefix, so that a login URI may carry a query.
model::WebServiceObject portal() {
  model::WebServiceObject service;
  service.RandomKey = kPlaceholder;
  service.Address = "https://portal.example/";
  service.LoginRequestPasswordProperty = "password";
  service.Password = kPassword;
  return service;
}

std::string frame(const std::string& session, const std::string& uri = "https://portal.example/login?next=%2Fhome",
                  const std::string& password = kPlaceholder) {
  return localframe::encode(uri, {"", "application/x-www-form-urlencoded", "Mozilla/5.0 Session=" + session},
                            "user=alice&password=" + password)
      .value();
}

constexpr const char* kSession = "5e55-a1";
const std::string kSubstituted = std::string("user=alice&password=") + kPassword;

std::string corpusFrame(const char* name) {
  std::ifstream in(kCorpus / name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The samples of the daemon's /metrics page as Prometheus's parser reads them, keyed by
// name and sorted labels: "olvane_exchanges_total{outcome=substituted}". Empty when the
// page cannot be fetched or parsed (a test failure).
std::map<std::string, double> scrape(const std::string& address) {
  const auto page = support::run({"curl", "-sf", "http://" + address + "/metrics"});
  EXPECT_EQ(page.status.code, 0) << page.err;
  const auto parsed = support::run({"sh", "-c",
                                    "printf '%s' \"$0\" | /usr/bin/python3 " OLVANE_SOURCE_DIR
                                    "/tests/integration/observability/read_metrics.py",
                                    page.out});
  EXPECT_EQ(parsed.status.code, 0) << parsed.err << page.out;
  std::map<std::string, double> samples;
  std::istringstream lines(parsed.out);
  for (std::string name, value; lines >> name >> value;) samples[name] = std::stod(value);
  return samples;
}

// Runs `threads` clients that each make `perThread` exchanges with `exchange` (true for an
// exchange answered as expected). Returns how many were, and the slowest in microseconds.
struct LoadResult {
  int expected = 0;
  long long slowestUs = 0;
};
template <typename Exchange>
LoadResult runClients(int threads, int perThread, Exchange exchange) {
  std::atomic<int> expected{0};
  std::atomic<long long> slowestUs{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&] {
      for (int i = 0; i < perThread; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (exchange()) ++expected;
        const long long us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        for (long long seen = slowestUs; us > seen && !slowestUs.compare_exchange_weak(seen, us);) {
        }
      }
    });
  for (auto& client : clients) client.join();
  return {expected.load(), slowestUs.load()};
}

class Observability : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform_.ready()) << platform_.error(); }

  // Settings of a daemon connected to the simulator's rdp-proxy, with `extra` keys merged in.
  toml::table settings(toml::table extra = {}, toml::table shared = {}) const {
    toml::table table{{"API_CA_CRT", platform_.caPem()},
                      {"auth_credentials_client_id", "sim-client"},
                      {"auth_credentials_client_secret", "sim-secret"},
                      {"olvane_public_endpoint", platform_.publicEndpoint()},
                      {"certificate_file", "/opt/olvane/etc/icap.crt"},
                      {"private_key_file", "/opt/olvane/etc/icap.key"},
                      {"web_proxy_name", "web1"},
                      {"olvane_rdp_proxy_enabled", true},
                      {"olvane_instance_rdp_proxy_endpoint", platform_.controlUrl("/rdp-proxy")}};
    for (auto&& [key, value] : extra) table.insert_or_assign(key, value);
    shared.insert_or_assign("send_regular_events_to_stdout", true);
    table.insert_or_assign("shared", shared);
    return table;
  }

  // Starts -run with the settings and waits until it serves the socket and has registered.
  std::unique_ptr<support::Process> runConnected(const toml::table& table) {
    std::ostringstream text;
    text << table;
    root_.writeSettings(text.str());
    auto daemon = std::make_unique<support::Process>(root_.wrap({kDaemon, "-run"}));
    EXPECT_TRUE(support::waitForListening(root_.socketPath())) << daemon->err();
    // The INFO line of this daemon's own registration: the simulator may still count the
    // connection of a daemon stopped just before.
    EXPECT_TRUE(daemon->waitForErr("Connected to wss://", 20s)) << daemon->err();
    EXPECT_TRUE(platform_.control().waitForRegistered(1, 20s).ok()) << daemon->err();
    return daemon;
  }

  std::optional<std::string> login(const std::string& bytes = frame(kSession)) {
    return support::exchange(root_.socketPath(), bytes);
  }

  support::SimProcess platform_;
  support::OlvaneRoot root_;
};

// Each resolve outcome gives exactly one event of its kind, in both forms; a request that
// never reaches the password step gives none, and no event carries the password, the
// placeholder or the query.
TEST_F(Observability, EachResolveOutcomeIsAuditedOnceInCefAndInPlainForm) {
  const struct {
    const char* format;
    std::vector<std::string> expected;  // per outcome, in order: substituted, resolve-failed, timed-out
  } cases[] = {
      {"cef",
       {"CEF:0|Olvane|Olvane Web Proxy|", "|100|Password substituted|3|", "|101|Password resolve failed|6|",
        "|102|Password resolve timed out|6|"}},
      {"plain", {"NERIN-OLVANE-AUDIT[", "outcome=substituted", "outcome=resolve-failed", "outcome=timed-out"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    support::SyslogListener syslog;
    auto daemon = runConnected(settings({}, toml::table{{"send_audit_events_to_syslog", true},
                                                        {"audit_event_format", c.format},
                                                        {"syslog_protocol", "udp"},
                                                        {"syslog_address", "127.0.0.1:" + std::to_string(syslog.port())}}));
    ASSERT_TRUE(platform_.control().announce({kSession, {portal()}, "", ""}).ok());

    EXPECT_EQ(login(frame("unknown-session")), "NOPE");
    EXPECT_EQ(login(frame(kSession, "https://portal.example/login", "not-the-placeholder")), "NOPE");
    EXPECT_EQ(login(), kSubstituted) << daemon->err();
    ASSERT_TRUE(platform_.control().misbehave({{"resolve", "wrong_key"}}).ok());
    EXPECT_EQ(login(), "NOPE");
    ASSERT_TRUE(platform_.control().misbehave({{"resolve", "answer"}, {"resolve_delay_ms", 10500}}).ok());
    EXPECT_EQ(login(), "NOPE") << "the resolve limit is 10 s";
    ASSERT_TRUE(platform_.control().misbehave({{"reset", true}}).ok());

    const std::vector<std::string> events = syslog.datagrams(4, 1500ms);
    ASSERT_EQ(events.size(), 3u) << daemon->err();
    for (size_t i = 0; i < events.size(); ++i) {
      SCOPED_TRACE(events[i]);
      EXPECT_THAT(events[i], HasSubstr(c.expected[0]));
      EXPECT_THAT(events[i], HasSubstr(c.expected[i + 1]));
      EXPECT_THAT(events[i], HasSubstr(kSession));
      EXPECT_THAT(events[i], HasSubstr("portal.example"));
      for (const char* secret : {kPassword, kPlaceholder, "next=", "alice"})
        EXPECT_THAT(events[i], testing::Not(HasSubstr(secret)));
    }
    EXPECT_THAT(events[1], HasSubstr("reason"));
    EXPECT_THAT(events[2], HasSubstr("no reply within 10s"));
    daemon->signal(SIGTERM);
    (void)daemon->wait();
  }
}

// The audit server reads nothing: the queue fills, events are dropped and counted with one
// warning, and every login is still answered at once.
TEST_F(Observability, AStalledAuditListenerCostsEventsNotExchanges) {
  StalledSyslog stalled;
  const int metricsPort = freeLoopbackPort();
  auto daemon = runConnected(settings(toml::table{{"metrics_listen_address", "127.0.0.1:" + std::to_string(metricsPort)}},
                                      toml::table{{"send_audit_events_to_syslog", true},
                                                  {"audit_event_format", "cef"},
                                                  {"syslog_protocol", "unixgram"},
                                                  {"syslog_address", stalled.path().string()}}));
  ASSERT_TRUE(platform_.control().announce({kSession, {portal()}, "", ""}).ok());

  constexpr int kThreads = 4, kPerThread = 1000;
  const LoadResult load = runClients(kThreads, kPerThread, [&] { return login() == kSubstituted; });
  EXPECT_EQ(load.expected, kThreads * kPerThread);
  EXPECT_LT(load.slowestUs, 1'000'000) << "a login waited on the audit connection";

  ASSERT_TRUE(daemon->waitForErr("Audit event queue full: events are being dropped")) << daemon->err();
  EXPECT_EQ(count(daemon->err(), "Audit event queue full"), 1u) << "one warning per minute";
  const auto samples = scrape("127.0.0.1:" + std::to_string(metricsPort));
  EXPECT_GT(samples.at("olvane_audit_events_dropped_total{}"), 0);
}

// A known sequence of exchanges, counted by outcome, with the connection, the session and
// the certificate; Prometheus's parser reads the page.
TEST_F(Observability, MetricsCountAKnownSequenceOfExchanges) {
  const int port = freeLoopbackPort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto daemon = runConnected(settings(toml::table{{"metrics_listen_address", address}}));
  ASSERT_TRUE(daemon->waitForErr("Serving metrics at http://" + address + "/metrics")) << daemon->err();
  ASSERT_TRUE(platform_.control().announce({kSession, {portal()}, "", ""}).ok());
  // The wait for the socket made exchanges of its own: the sequence is counted from here.
  const std::map<std::string, double> before = scrape(address);

  EXPECT_EQ(login(localframe::encode("https://portal.example/login", {"", "text/plain", "curl/8"}, "x=1").value()),
            "NOPE");
  EXPECT_EQ(login(frame("unknown-session")), "NOPE");
  EXPECT_EQ(login(frame("unknown-session")), "NOPE");
  EXPECT_EQ(login(frame(kSession, "https://elsewhere.example/login")), "NOPE");
  EXPECT_EQ(login(frame(kSession, "https://portal.example/login", "plain")), "NOPE");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(), kSubstituted);
  ASSERT_TRUE(platform_.control().misbehave({{"resolve", "wrong_key"}}).ok());
  EXPECT_EQ(login(), "NOPE");
  EXPECT_EQ(login(corpusFrame("empty_body")), "NOPE");
  (void)login(corpusFrame("cut_in_second_record"));  // closed without a reply
  EXPECT_EQ(login(corpusFrame("body_too_large")), "NOPE");

  const std::map<std::string, double> samples = scrape(address);
  const std::map<std::string, double> outcomes = {
      {"no_session", 1},    {"unknown_session", 2}, {"no_matching_service", 1}, {"no_placeholder", 1},
      {"no_connection", 0}, {"substituted", 3},     {"resolve_failed", 1},      {"timed_out", 0},
      {"malformed_frame", 2}, {"body_too_large", 1}};
  double total = 0;
  for (const auto& [outcome, expected] : outcomes) {
    const std::string name = "olvane_exchanges_total{outcome=" + outcome + "}";
    EXPECT_EQ(samples.at(name) - before.at(name), expected) << outcome;
    total += expected;
  }
  const std::string exchanges = "olvane_exchange_duration_seconds_count{}";
  EXPECT_EQ(samples.at(exchanges) - before.at(exchanges), total);
  EXPECT_EQ(samples.at("olvane_exchange_duration_seconds_bucket{le=+Inf}"), samples.at(exchanges));
  EXPECT_EQ(samples.at("olvane_resolve_duration_seconds_count{}"), 4);
  EXPECT_EQ(samples.at("olvane_control_connection_up{instance=1,service=rdp-proxy}"), 1);
  EXPECT_EQ(samples.at("olvane_control_connection_attempts_total{instance=1,service=rdp-proxy}"), 1);
  EXPECT_EQ(samples.at("olvane_control_connection_failures_total{instance=1,service=rdp-proxy}"), 0);
  EXPECT_EQ(samples.at("olvane_sessions_known{}"), 1);
  EXPECT_GT(samples.at("olvane_certificate_expiry_timestamp_seconds{}"),
            static_cast<double>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  EXPECT_EQ(samples.at("olvane_audit_events_dropped_total{}"), 0);
}

TEST_F(Observability, AMetricsAddressBeyondLoopbackIsRefusedUnlessAllowed) {
  std::ostringstream text;
  text << settings(toml::table{{"metrics_listen_address", "192.0.2.10:9464"}});
  root_.writeSettings(text.str());
  const auto refused = support::run(root_.wrap({kDaemon, "-run"}));
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("[FATAL] metrics_listen_address 192.0.2.10:9464 is not a loopback address (set "
                                     "metrics_allow_remote = true to serve it)"));
  EXPECT_FALSE(fs::exists(root_.socketPath())) << "refused before the socket is opened";
}

// Log lines at DEBUG to a TCP collector that accepts and never reads: every exchange is
// still answered at once, and the lines that could not go are counted.
TEST_F(Observability, AStuckSyslogCollectorCostsLinesNotExchanges) {
  TcpCollector stuck(false);
  const int metricsPort = freeLoopbackPort();
  std::ostringstream text;
  text << settings(toml::table{{"metrics_listen_address", "127.0.0.1:" + std::to_string(metricsPort)}},
                   toml::table{{"send_regular_events_to_syslog", true},
                               {"syslog_protocol", "tcp"},
                               {"syslog_address", stuck.address()}});
  root_.writeSettings(text.str());
  support::Process daemon(root_.wrap({kDaemon, "-run"}), {"NERIN_LOG_LEVEL=DEBUG"});
  ASSERT_TRUE(support::waitForListening(root_.socketPath())) << daemon.err();
  ASSERT_TRUE(daemon.waitForErr("Connected to wss://", 20s)) << daemon.err();
  ASSERT_TRUE(platform_.control().waitForRegistered(1, 20s).ok()) << daemon.err();

  constexpr int kThreads = 4, kPerThread = 6000;
  const LoadResult load = runClients(kThreads, kPerThread, [&] { return login(frame("unknown-session")) == "NOPE"; });
  EXPECT_EQ(load.expected, kThreads * kPerThread) << daemon.err().substr(0, 2000);
  EXPECT_LT(load.slowestUs, 2'000'000) << "an exchange waited on the syslog connection";

  // The sink gives up on a line within about a second per try; give it a few.
  std::map<std::string, double> samples;
  for (int i = 0; i < 50; ++i) {
    samples = scrape("127.0.0.1:" + std::to_string(metricsPort));
    if (samples["olvane_log_lines_dropped_total{sink=syslog}"] > 0) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GT(samples["olvane_log_lines_dropped_total{sink=syslog}"], 0);
  EXPECT_TRUE(daemon.waitForErr("Syslog is not keeping up: log lines are being dropped")) << daemon.err().substr(0, 2000);
  EXPECT_FALSE(daemon.wait(0ms).has_value());
}

// A FATAL line with syslog stuck (a local datagram socket whose queue is full) still ends
// the daemon with status 1, after the line reached standard error, within a few seconds.
TEST_F(Observability, AFatalLineEndsTheDaemonWhateverSyslogDoes) {
  StalledSyslog stalled;
  fillQueue(stalled.path());
  // A metrics port that is taken makes the start fatal once the socket listens.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  std::ostringstream text;
  text << settings(toml::table{{"metrics_listen_address", "127.0.0.1:" + std::to_string(ntohs(address.sin_port))}},
                   toml::table{{"send_regular_events_to_syslog", true},
                               {"syslog_protocol", "unixgram"},
                               {"syslog_address", stalled.path().string()}});
  root_.writeSettings(text.str());
  const auto start = std::chrono::steady_clock::now();
  const auto ended = support::run(root_.wrap({kDaemon, "-run"}), {"NERIN_LOG_LEVEL=DEBUG"}, {}, 60s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(taken);
  EXPECT_EQ(ended.status.code, 1) << ended.err;
  EXPECT_THAT(ended.err, HasSubstr("[FATAL] "));
  EXPECT_THAT(ended.err, HasSubstr("Metrics listen error"));
  EXPECT_LT(took, 30s) << "the exit waited on syslog";
}

// The audit collector restarts: events reach its new connection within seconds, and what
// was lost while it was away is counted.
TEST_F(Observability, AuditEventsFollowACollectorThatRestarts) {
  TcpCollector collector(true);
  const int metricsPort = freeLoopbackPort();
  auto daemon = runConnected(settings(toml::table{{"metrics_listen_address", "127.0.0.1:" + std::to_string(metricsPort)}},
                                      toml::table{{"send_audit_events_to_syslog", true},
                                                  {"audit_event_format", "cef"},
                                                  {"syslog_protocol", "tcp"},
                                                  {"syslog_address", collector.address()}}));
  ASSERT_TRUE(platform_.control().announce({kSession, {portal()}, "", ""}).ok());
  EXPECT_EQ(login(), kSubstituted);
  ASSERT_TRUE(collector.waitFor("|100|Password substituted|", 10s)) << daemon->err();

  collector.restart([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login(), kSubstituted);
    std::this_thread::sleep_for(1s);
  });
  // Logins after it is back: one of them soon reaches the new connection.
  bool arrived = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(login(), kSubstituted);
    arrived = collector.waitFor("|100|Password substituted|", 200ms);
  }
  EXPECT_TRUE(arrived) << "no event on the new connection; " << daemon->err();
  const auto samples = scrape("127.0.0.1:" + std::to_string(metricsPort));
  EXPECT_GE(samples.at("olvane_audit_events_dropped_total{}"), 3) << "the events of the logins while it was away";
  EXPECT_TRUE(daemon->waitForErr("Audit events could not be delivered")) << daemon->err();
}

// The audit events of the logins finished just before a stop reach the collector: the exit
// waits for the trail, within its limit.
TEST_F(Observability, TheAuditEventsOfTheLastLoginsBeforeAStopReachTheCollector) {
  TcpCollector collector(true);
  auto daemon = runConnected(settings({}, toml::table{{"send_audit_events_to_syslog", true},
                                                      {"audit_event_format", "cef"},
                                                      {"syslog_protocol", "tcp"},
                                                      {"syslog_address", collector.address()}}));
  ASSERT_TRUE(platform_.control().announce({kSession, {portal()}, "", ""}).ok());
  constexpr int kLogins = 20;
  const LoadResult load = runClients(kLogins, 1, [&] { return login() == kSubstituted; });
  ASSERT_EQ(load.expected, kLogins) << daemon->err();
  daemon->signal(SIGTERM);
  auto status = daemon->wait(20s);
  ASSERT_TRUE(status && status->exited && status->code == 0) << daemon->err();
  EXPECT_TRUE(collector.waitFor("|100|Password substituted|", 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count(collector.text(), "|100|Password substituted|"), static_cast<size_t>(kLogins))
      << "events of logins finished before the stop were lost; " << daemon->err();
}

// A collector that is not there when the daemon starts (at boot the forwarder often starts
// after it) is dialled again, as one that went away is.
TEST_F(Observability, AnAuditCollectorThatStartsAfterTheDaemonGetsTheEvents) {
  TcpCollector collector(true);
  std::unique_ptr<support::Process> daemon;
  collector.restart([&] {
    daemon = runConnected(settings({}, toml::table{{"send_audit_events_to_syslog", true},
                                                   {"audit_event_format", "cef"},
                                                   {"syslog_protocol", "tcp"},
                                                   {"syslog_address", collector.address()}}));
    EXPECT_TRUE(daemon->waitForErr("Failed to contact syslog")) << daemon->err();
  });
  ASSERT_TRUE(platform_.control().announce({kSession, {portal()}, "", ""}).ok());
  bool arrived = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(login(), kSubstituted);
    arrived = collector.waitFor("|100|Password substituted|", 200ms);
  }
  EXPECT_TRUE(arrived) << "the collector that came later was never dialled; " << daemon->err();
}

}  // namespace
