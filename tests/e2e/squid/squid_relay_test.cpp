// Debian's Squid loading the built ecap_relay.so, with a loopback origin that echoes what
// it received and a daemon on /opt/olvane/sockets/socket. Squid and the daemon share a
// private /opt/olvane (testkit::OlvaneRoot); Squid runs as its effective user "proxy", so
// the socket and its directories belong to the group proxy, as in production.

#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path sourceDir = OLVANE_SOURCE_DIR;
const fs::path binaryDir = OLVANE_BINARY_DIR;
const std::string relayModule = ECAP_RELAY_MODULE;

// Login form of 60 bytes; the daemon stub swaps the 16-byte marker for 20 bytes.
const std::string marker = "PLACEHOLDER-MARK";
const std::string secret = "REAL-PASSWORD-VALUE!";
const std::string loginForm = "username=alice&password=" + marker + "&remember=on&lang=fr";
const std::string browserAgent = "Mozilla/5.0 (X11; Linux x86_64) Session=4f1c-77";

gid_t proxyGroup() {
  const group* g = ::getgrnam("proxy");
  if (!g) throw std::runtime_error("no group proxy");
  return g->gr_gid;
}

// Opens a root-only path to the proxy's group.
void shareWithProxy(const fs::path& path, mode_t mode) {
  if (::chown(path.c_str(), 0, proxyGroup()) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot share " + path.string());
}

std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool acceptsConnections(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// What the origin saw: header fields and body.
struct Upstream {
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

Upstream parseEcho(const std::string& echo) {
  Upstream upstream;
  const auto end = echo.find("\n\n");
  if (end == std::string::npos) return upstream;
  upstream.body = echo.substr(end + 2);
  std::size_t at = 0;
  while (at < end) {
    const auto eol = echo.find('\n', at);
    const std::string line = echo.substr(at, eol - at);
    const auto colon = line.find(": ");
    if (colon != std::string::npos)
      upstream.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 1;
  }
  return upstream;
}

// The request frame as the daemon decodes it.
struct Frame {
  std::string uri;
  std::map<std::string, std::string> headers;
  std::string body;
};

std::optional<Frame> decodeFrame(const std::string& bytes) {
  Frame frame;
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> std::optional<std::string> {
    if (bytes.size() - at < n) return std::nullopt;
    at += n;
    return bytes.substr(at - n, n);
  };
  auto number = [&](int width) -> std::optional<std::size_t> {
    const auto raw = take(width);
    if (!raw) return std::nullopt;
    std::size_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>((*raw)[i]);
    return value;
  };
  const auto uriLength = number(2);
  const auto uri = uriLength ? take(*uriLength) : std::nullopt;
  if (!uri) return std::nullopt;
  frame.uri = *uri;
  for (int i = 0; i < 3; ++i) {
    const auto length = number(1);
    const auto record = length ? take(*length) : std::nullopt;
    if (!record) return std::nullopt;
    const auto lf = record->find('\n');
    if (lf != std::string::npos) frame.headers[record->substr(0, lf)] = record->substr(lf + 1);
  }
  const auto bodyLength = number(4);
  const auto body = bodyLength ? take(*bodyLength) : std::nullopt;
  if (!body) return std::nullopt;
  frame.body = *body;
  return frame;
}

// The daemon's part, played by the test: replaces the marker, otherwise answers "NOPE".
class StubDaemon {
 public:
  explicit StubDaemon(const fs::path& socket) : path_(socket) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0)
      throw std::runtime_error("stub daemon cannot listen on " + socket.string());
    shareWithProxy(socket, 0770);
    thread_ = std::thread([this] { serve(); });
  }
  ~StubDaemon() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }

 private:
  void serve() {
    while (true) {
      const int conn = ::accept(listener_, nullptr, nullptr);
      if (conn < 0) return;
      std::string bytes;
      char chunk[4096];
      ssize_t n;
      while ((n = ::read(conn, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(n));
      std::string reply = "NOPE";
      if (const auto frame = decodeFrame(bytes)) {
        std::lock_guard lock(mutex_);
        frames_.push_back(*frame);
        if (const auto at = frame->body.find(marker); at != std::string::npos)
          reply = std::string(frame->body).replace(at, marker.size(), secret);
      }
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(conn);
    }
  }

  fs::path path_;
  int listener_ = -1;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::thread thread_;
};

// Squid configured from the packaged snippet, with the module from this build.
std::string squidConfig(std::uint16_t port, const fs::path& runDir) {
  std::string snippet = testkit::readFile(sourceDir / "packaging/squid/squid-olvane.conf");
  snippet = std::regex_replace(snippet, std::regex(R"(loadable_modules \S+)"),
                               "loadable_modules " + relayModule);
  const std::string run = runDir.string();
  return "http_port 127.0.0.1:" + std::to_string(port) +
         "\n"
         "http_access allow localhost\n"
         "http_access deny all\n"
         "cache deny all\n"
         "cache_effective_user proxy\n"
         "cache_log " +
         run +
         "/cache.log\n"
         "access_log stdio:" +
         run +
         "/access.log\n"
         "cache_store_log none\n"
         "netdb_filename none\n"
         "pid_filename " +
         run +
         "/squid.pid\n"
         "coredump_dir " +
         run +
         "\n"
         "pinger_enable off\n"
         "shutdown_lifetime 0 seconds\n" +
         snippet;
}

class SquidRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    // /opt/olvane and its sockets folder, as the daemon's installation lays them out.
    shareWithProxy(root_.dir(), 0750);
    shareWithProxy(root_.dir() / "sockets", 0750);

    std::string dir = (fs::temp_directory_path() / "olvane-squid-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    runDir_ = dir;
    ASSERT_EQ(::chown(runDir_.c_str(), proxyUid(), proxyGroup()), 0);

    origin_ = std::make_unique<testkit::Process>(std::vector<std::string>{
        "python3", (sourceDir / "tests/e2e/squid/echo_origin.py").string()});
    originPort_ = waitForOriginPort();
    ASSERT_NE(originPort_, 0) << origin_->err();

    squidPort_ = freeLoopbackPort();
    std::ofstream(runDir_ / "squid.conf") << squidConfig(squidPort_, runDir_);
    squid_ = std::make_unique<testkit::Process>(
        root_.wrap({"squid", "-N", "-f", (runDir_ / "squid.conf").string()}));
    ASSERT_TRUE(acceptsConnections(squidPort_, 30s))
        << squid_->err() << testkit::readFile(runDir_ / "cache.log");
  }

  void TearDown() override {
    if (squid_) {
      squid_->signal(SIGTERM);
      squid_->wait(10s);
    }
    squid_.reset();
    origin_.reset();
    std::error_code ec;
    fs::remove_all(runDir_, ec);
  }

  // A form post through Squid; the answer tells what the origin received.
  Upstream post(const std::string& body) {
    const fs::path bodyFile = runDir_ / "body";
    std::ofstream(bodyFile, std::ios::binary) << body;
    const auto result = testkit::run(
        {"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(squidPort_),
         "-A", browserAgent, "-H", "Content-Type: application/x-www-form-urlencoded", "-H",
         "Expect:", "--data-binary", "@" + bodyFile.string(), loginUrl()});
    EXPECT_EQ(result.status.code, 0) << result.err;
    return parseEcho(result.out);
  }

  std::string loginUrl() const {
    return "http://127.0.0.1:" + std::to_string(originPort_) + "/login";
  }

  static uid_t proxyUid() {
    const passwd* user = ::getpwnam("proxy");
    if (!user) throw std::runtime_error("no user proxy");
    return user->pw_uid;
  }

  std::uint16_t waitForOriginPort() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = origin_->out();
      if (out.find('\n') != std::string::npos) return static_cast<std::uint16_t>(std::stoi(out));
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  testkit::OlvaneRoot root_;
  fs::path runDir_;
  std::unique_ptr<testkit::Process> origin_, squid_;
  std::uint16_t originPort_ = 0, squidPort_ = 0;
};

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

  const auto frames = daemon.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].uri, loginUrl());
  EXPECT_EQ(frames[0].headers.at("User-Agent"), browserAgent);  // session mark kept for the daemon
  EXPECT_EQ(frames[0].headers.at("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(frames[0].headers.at("Transfer-Encoding"), "");
  EXPECT_EQ(frames[0].body, loginForm);
}

// Squid hands a request body to the module a read (about 4 KB) at a time, and the module
// relays whatever is waiting when Squid asks for it. A 16 KB upload therefore never waits
// whole: it reaches the daemon piece by piece, each piece once and in order, and arrives
// upstream intact when the daemon answers "NOPE".
TEST_F(SquidRelay, LargeUploadReachesTheDaemonOnlyInPiecesAndArrivesIntact) {
  StubDaemon daemon(root_.socketPath());
  std::string upload(16384, 'u');
  for (std::size_t i = 0; i < upload.size(); i += 100)
    upload[i] = static_cast<char>('a' + i / 100 % 26);

  const Upstream upstream = post(upload);

  EXPECT_TRUE(upstream.body == upload) << "upstream body of " << upstream.body.size() << " bytes";
  EXPECT_EQ(upstream.header("Content-Length"), "16384");
  std::string relayed;
  for (const auto& frame : daemon.frames()) {
    EXPECT_LT(frame.body.size(), 16384u);
    relayed += frame.body;
  }
  EXPECT_TRUE(relayed == upload) << "relayed " << relayed.size() << " bytes";
}

TEST_F(SquidRelay, WithoutTheDaemonTheBodyPassesUnchanged) {
  const Upstream upstream = post(loginForm);

  EXPECT_EQ(upstream.body, loginForm);
  EXPECT_EQ(upstream.header("Content-Length"), "60");
  EXPECT_EQ(upstream.header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) ");
  // Squid in the foreground keeps its standard error, where the module reports.
  EXPECT_TRUE(squid_->waitForErr("\nConnection to local socket failed", 5s)) << squid_->err();
}

}  // namespace

// The real daemon, which as built today answers "NOPE" to every frame. It runs with the
// group proxy, so the socket it creates (mode 0770) is open to Squid's effective user.
TEST_F(SquidRelay, RealDaemonAnswersNopeAndTheBodyPassesUnchanged) {
  const fs::path daemonBinary = binaryDir / "tools/olvane-icap/olvane-icap";
  if (!fs::exists(daemonBinary)) GTEST_SKIP() << "olvane-icap is not built";
  root_.writeSettings(std::string(testkit::kUnreachablePlatform) + "[shared]\nsend_regular_events_to_stdout = true\n");
  testkit::Process daemon(
      root_.wrap({"setpriv", "--regid", "proxy", "--clear-groups", daemonBinary.string(), "-run"}),
      {"NERIN_LOG_LEVEL=DEBUG"});
  ASSERT_TRUE(testkit::waitForPath(root_.socketPath())) << daemon.err();

  const Upstream upstream = post(loginForm);

  EXPECT_EQ(upstream.body, loginForm);
  EXPECT_EQ(upstream.header("Content-Length"), "60");
  EXPECT_EQ(upstream.header("User-Agent"), "Mozilla/5.0 (X11; Linux x86_64) ");
  EXPECT_TRUE(daemon.waitForErr("Sending NOP", 5s)) << daemon.err();
  EXPECT_EQ(squid_->err().find("Connection to local socket failed"), std::string::npos)
      << squid_->err();
}

// The daemon dies (SIGKILL, leaving its socket file behind) and comes back while requests
// keep flowing: every request passes unchanged, none hangs, Squid keeps running and the
// restarted daemon replaces the stale socket file.
TEST_F(SquidRelay, DaemonKilledAndRestartedWhileTrafficFlows) {
  const fs::path daemonBinary = binaryDir / "tools/olvane-icap/olvane-icap";
  if (!fs::exists(daemonBinary)) GTEST_SKIP() << "olvane-icap is not built";
  root_.writeSettings(std::string(testkit::kUnreachablePlatform));
  const auto startDaemon = [&] {
    return std::make_unique<testkit::Process>(
        root_.wrap({"setpriv", "--regid", "proxy", "--clear-groups", daemonBinary.string(), "-run"}));
  };
  auto daemon = startDaemon();
  ASSERT_TRUE(testkit::waitForListening(root_.socketPath())) << daemon->err();

  std::atomic<bool> stop = false;
  struct Outcome {
    int curlStatus;
    std::string body;
  };
  auto traffic = std::async(std::launch::async, [&] {
    std::vector<Outcome> outcomes;
    const fs::path bodyFile = runDir_ / "traffic-body";
    std::ofstream(bodyFile, std::ios::binary) << loginForm;
    while (!stop) {
      const auto result = testkit::run(
          {"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(squidPort_), "-A",
           browserAgent, "-H", "Content-Type: application/x-www-form-urlencoded", "-H", "Expect:",
           "--data-binary", "@" + bodyFile.string(), loginUrl()});
      outcomes.push_back({result.status.code, parseEcho(result.out).body});
    }
    return outcomes;
  });

  std::this_thread::sleep_for(1s);
  daemon->signal(SIGKILL);
  ASSERT_TRUE(daemon->wait(5s).has_value());
  EXPECT_TRUE(fs::exists(root_.socketPath())) << "a killed daemon leaves its socket file";
  std::this_thread::sleep_for(1s);
  daemon = startDaemon();
  EXPECT_TRUE(testkit::waitForListening(root_.socketPath())) << daemon->err();
  std::this_thread::sleep_for(1s);
  stop = true;

  const auto outcomes = traffic.get();
  EXPECT_GT(outcomes.size(), 6u);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].curlStatus, 0) << "request " << i;
    EXPECT_EQ(outcomes[i].body, loginForm) << "request " << i;
  }
  EXPECT_FALSE(squid_->wait(0ms).has_value()) << "Squid stopped: " << squid_->err();
}
