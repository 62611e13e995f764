// The whole daemon against the platform simulator: enrollment with -register, reuse of a
// stored certificate, password substitution through the instance that announced the
// session, HA mode over several instances, reconnection, and faults on the platform side.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "localframe/localframe.hpp"
#include "support/files.hpp"
#include "support/local_socket.hpp"
#include "support/log_capture.hpp"
#include "support/notify_socket.hpp"
#include "support/olvane_root.hpp"
#include "support/process.hpp"
#include "support/secret_forms.hpp"
#include "support/sim_fixture.hpp"
#include "support/syslog_listener.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDaemon = OLVANE_BINARY_DIR "/tools/olvane-icap/olvane-icap";
constexpr const char* kSession = "c0ffee-42";
constexpr const char* kPlaceholder = "PH7q2x";
constexpr const char* kPassword = "s3cret&=+\"";  // needs escaping in a form body
constexpr const char* kSecret = "sim-secret";

struct SettingsChoice {
  bool mitm = false;
  bool ha = false;
  int keepaliveSeconds = 30;
  int syslogPort = 0;  // when set, log lines also go to this UDP port on loopback
  bool intermediateAnchor = false;  // API_CA_CRT holds only the CA that issued the server certificate
  bool plainControl = false;  // the control endpoints are the simulator's ws:// ones, without TLS
};

std::string settingsFor(const support::SimProcess& platform, const SettingsChoice& choice) {
  const std::string anchor = choice.intermediateAnchor ? platform.intermediateCaPem() : platform.caPem();
  const auto control = [&](const std::string& endpoint) {
    return choice.plainControl ? platform.plainControlUrl(endpoint) : platform.controlUrl(endpoint);
  };
  return "API_CA_CRT = \"\"\"\n" + anchor + "\"\"\"\n" +
         "auth_credentials_client_id = \"sim-client\"\n"
         "auth_credentials_client_secret = \"" + kSecret + "\"\n"
         "olvane_public_endpoint = \"" + platform.publicEndpoint() + "\"\n"
         "certificate_file = \"/opt/olvane/etc/icap.crt\"\n"
         "private_key_file = \"/opt/olvane/etc/icap.key\"\n"
         "web_proxy_name = \"web1\"\n"
         "ws_keepalive_interval_sec = " + std::to_string(choice.keepaliveSeconds) + "\n" +
         "olvane_rdp_proxy_enabled = true\n"
         "olvane_instance_rdp_proxy_endpoint = \"" + control("/rdp-proxy") + "\"\n" +
         "olvane_rdp_mitm_enabled = " + (choice.mitm ? "true" : "false") + "\n" +
         "olvane_instance_rdp_mitm_endpoint = \"" + control("/rdp-mitm") + "\"\n" +
         "enable_ha_mode = " + (choice.ha ? "true" : "false") + "\n" +
         "known_lb_cookies = \"LB\"\nmax_instances = 4\nlb_cookie_refresh_interval = 300\n"
         "\n[shared]\nsend_regular_events_to_stdout = true\n" +
         (choice.syslogPort ? "send_regular_events_to_syslog = true\nsyslog_protocol = \"udp\"\n"
                              "syslog_address = \"127.0.0.1:" + std::to_string(choice.syslogPort) + "\"\n"
                            : std::string());
}

model::WebServiceObject portal(const std::string& placeholder = kPlaceholder, const std::string& password = kPassword) {
  model::WebServiceObject s;
  s.RandomKey = placeholder;
  s.Address = "https://portal.example/";
  s.LoginRequestUrl = "https://portal.example/login";
  s.LoginRequestPasswordProperty = "password";
  s.Password = password;
  return s;
}

std::string loginFrame(const std::string& session = kSession, const std::string& placeholder = kPlaceholder) {
  return localframe::encode("https://portal.example/login",
                            {"", "application/x-www-form-urlencoded", "Mozilla/5.0 (X11) Session=" + session},
                            "user=alice&password=" + placeholder)
      .value();
}

constexpr const char* kSubstituted = "user=alice&password=s3cret%26%3D%2B%22";

std::string hostName() {
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

size_t count(const std::string& text, const std::string& part) { return support::occurrences(text, part); }

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (done()) return true;
  return done();
}

const boost::json::array& records(const boost::json::object& state, const char* list) {
  return state.at(list).as_array();
}

class DaemonWithPlatform : public testing::Test {
 protected:
  void startPlatform(std::vector<std::string> args = {}) {
    platform_ = std::make_unique<support::SimProcess>(std::move(args));
    ASSERT_TRUE(platform_->ready()) << platform_->error();
  }

  std::unique_ptr<support::Process> startDaemon(const std::string& mode, const SettingsChoice& choice = {},
                                                std::vector<std::string> env = {}) {
    root_.writeSettings(settingsFor(*platform_, choice));
    env.insert(env.end(), {"NERIN_LOG_LEVEL=DEBUG", "NERIN_TRACE=10"});
    return std::make_unique<support::Process>(root_.wrap({kDaemon, mode}), env);
  }

  // Runs -register to completion: a certificate and key are stored.
  void enroll() {
    auto daemon = startDaemon("-register");
    auto status = daemon->wait(30s);
    ASSERT_TRUE(status && status->exited && status->code == 0) << daemon->err();
  }

  // Starts -run and waits until the socket serves and `connections` have registered.
  void runConnected(std::unique_ptr<support::Process>& daemon, const SettingsChoice& choice = {},
                    size_t connections = 1) {
    daemon = startDaemon("-run", choice);
    ASSERT_TRUE(support::waitForListening(root_.socketPath())) << daemon->err();
    ASSERT_TRUE(platform_->control().waitForRegistered(connections, 20s).ok()) << daemon->err();
  }

  // Whether the stored key belongs to the stored certificate.
  bool storedPairMatches() const {
    const std::string cert = (root_.etc() / "icap.crt").string(), key = (root_.etc() / "icap.key").string();
    const auto fromCert = support::run({"openssl", "x509", "-noout", "-pubkey", "-in", cert});
    const auto fromKey = support::run({"openssl", "pkey", "-pubout", "-in", key});
    return fromCert.status.code == 0 && fromKey.status.code == 0 && fromCert.out == fromKey.out;
  }

  void expectNoSecretsIn(const support::Process& daemon) const {
    for (const std::string& text : {daemon.err(), daemon.out()}) expectNoSecretsIn(text, "the log");
  }
  static void expectNoSecretsIn(const std::string& text, const std::string& where) {
    if (auto found = support::findSecret(text, kPassword)) ADD_FAILURE() << "the real password reached " << where << ", " << *found;
    if (auto found = support::findSecret(text, kSecret)) ADD_FAILURE() << "the client secret reached " << where << ", " << *found;
  }

  // After a daemon has stopped: its connections are gone from the platform too, so that a
  // wait for the next daemon's registrations cannot count them.
  bool platformForgotTheDaemon() const {
    return platform_->control()
        .waitFor([](const boost::json::object& state) { return sim::RegisteredConnections(state) == 0; })
        .ok();
  }

  std::unique_ptr<support::SimProcess> platform_;
  support::OlvaneRoot root_;
};

TEST_F(DaemonWithPlatform, RegisterEnrollsThenRunReusesTheCertificateAndSubstitutes) {
  startPlatform();
  // With -register the HA switch is ignored: no status document is asked for.
  {
    auto daemon = startDaemon("-register", {.ha = true});
    auto status = daemon->wait(30s);
    ASSERT_TRUE(status && status->exited) << daemon->err();
    EXPECT_EQ(status->code, 0) << daemon->err();
    const std::string err = daemon->err();
    EXPECT_NE(err.find("No existing tls certificate found"), std::string::npos) << err;
    EXPECT_NE(err.find("Requesting tls certificate"), std::string::npos);
    EXPECT_NE(err.find("Received tls certificate"), std::string::npos);
    EXPECT_FALSE(fs::exists(root_.socketPath())) << "register mode opens no socket";
    expectNoSecretsIn(*daemon);
  }
  const fs::path cert = root_.etc() / "icap.crt", key = root_.etc() / "icap.key";
  struct stat st{};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto verify = support::run({"openssl", "verify", "-CAfile", (platform_->stateDir() / "ca.crt").string(), cert.string()});
  EXPECT_EQ(verify.status.code, 0) << verify.out << verify.err;
  auto subject = support::run({"openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253", "-in", cert.string()});
  EXPECT_EQ(subject.out, "subject=CN=web1/" + hostName() + ",OU=Olvane ICAP\n");
  auto state = platform_->control().state();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(records(*state, "registrations").size(), 1u);
  EXPECT_TRUE(records(*state, "registrations")[0].at("csr").as_bool());
  for (const auto& request : records(*state, "requests"))
    EXPECT_EQ(std::string(request.at("target").as_string()).find("/api/v1/status"), std::string::npos) << request;

  // -run: the stored certificate passes the check and is reused, no new request.
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon));
  EXPECT_NE(daemon->err().find("Checking certificate validity"), std::string::npos);
  EXPECT_NE(daemon->err().find("Using existing tls certificate"), std::string::npos) << daemon->err();
  state = platform_->control().state();
  ASSERT_EQ(records(*state, "registrations").size(), 2u);
  EXPECT_FALSE(records(*state, "registrations")[1].at("csr").as_bool());

  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), "NOPE") << "no session announced yet";
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "", ""}).ok());
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();

  // The instance restarts: the connection comes back and the session still resolves.
  ASSERT_TRUE(platform_->control().call("POST", "/instances/app-1/restart").ok());
  ASSERT_TRUE(daemon->waitForErr("Disconnected from Olvane rdp-proxy"));
  ASSERT_TRUE(waitUntil([&] { return count(daemon->err(), "Connected to ") == 2; })) << daemon->err();
  ASSERT_TRUE(platform_->control().waitForRegistered(1).ok());
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
  expectNoSecretsIn(*daemon);
}

TEST_F(DaemonWithPlatform, HaModeConnectsEveryInstanceAndResolvesThroughTheAnnouncingOne) {
  startPlatform({"--lb-cookie", "LB", "--instances", "a,b"});
  enroll();
  support::SyslogListener syslog;
  std::unique_ptr<support::Process> daemon;
  // Two services times two instances.
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, {.mitm = true, .ha = true, .syslogPort = syslog.port()}, 4));

  // Only instance b knows the session: a substituted body shows b's connection was asked.
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "b", "/rdp-proxy"}).ok());
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();

  auto state = platform_->control().state();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(records(*state, "resolves").size(), 1u);
  EXPECT_EQ(records(*state, "resolves")[0].at("app_id").as_string(), "b");
  for (const auto& instance : records(*state, "instances")) {
    for (const auto& connection : instance.at("connections").as_array())
      EXPECT_EQ(connection.at("cookie").as_string(), "LB=sim-" + std::string(instance.at("app_id").as_string()))
          << "each connection is pinned to its own instance";
  }
  expectNoSecretsIn(*daemon);
  const std::string forwarded = syslog.drain();
  EXPECT_NE(forwarded.find("Connected to "), std::string::npos) << forwarded;
  expectNoSecretsIn(forwarded, "syslog");
}

// Both services enabled, without HA mode (both services' connections are instance "1") and
// with it (both services run instances a and b): every session's password is asked of the
// service and instance whose connection announced it, also after the connections were
// dropped and dialled again. The simulator's services know only their own sessions, and
// each session has its own placeholder and password, so a request sent to another
// connection leaves the body unchanged.
class SessionRouting : public DaemonWithPlatform, public testing::WithParamInterface<bool> {};

TEST_P(SessionRouting, EachPasswordIsAskedOfTheConnectionThatAnnouncedTheSession) {
  const bool ha = GetParam();
  using Texts = std::vector<std::string>;
  const Texts instances = ha ? Texts{"a", "b"} : Texts{"app-1"};
  startPlatform(ha ? Texts{"--lb-cookie", "LB", "--instances", "a,b"} : Texts{});
  enroll();
  std::unique_ptr<support::Process> daemon;
  const size_t connections = 2 * instances.size();
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, {.mitm = true, .ha = ha}, connections));

  struct Session {
    std::string instance, endpoint, id, placeholder, password;
  };
  std::vector<Session> sessions;
  for (const std::string& instance : instances) {
    for (const std::string service : {"proxy", "mitm"}) {
      const std::string tag = instance + service;  // letters and digits: the form escaping keeps them
      sessions.push_back({instance, "/rdp-" + service, "s-" + tag, "PH" + tag + "x9", "Pw" + tag + "7"});
    }
  }
  for (const Session& s : sessions) {
    const sim::Announcement announcement{s.id, {portal(s.placeholder, s.password)}, s.instance, s.endpoint};
    ASSERT_TRUE(platform_->control().announce(announcement).ok()) << s.id;
  }

  const auto loginEverySession = [&](std::chrono::milliseconds patience) {
    for (const Session& s : sessions) {
      SCOPED_TRACE(s.id);
      const std::string substituted = "user=alice&password=" + s.password;
      // Patience only while a dialled-again connection is being published.
      const auto login = [&] { return support::exchange(root_.socketPath(), loginFrame(s.id, s.placeholder)); };
      EXPECT_TRUE(waitUntil([&] { return login() == substituted; }, patience)) << daemon->err();
    }
  };
  const auto expectEveryResolveWhereAnnounced = [&](size_t atLeast) {
    auto state = platform_->control().state();
    ASSERT_TRUE(state.ok());
    EXPECT_GE(records(*state, "resolves").size(), atLeast);
    for (const auto& resolve : records(*state, "resolves")) {
      const auto at = std::find_if(sessions.begin(), sessions.end(),
                                   [&](const Session& s) { return s.id == resolve.at("session_id").as_string(); });
      ASSERT_NE(at, sessions.end()) << resolve;
      EXPECT_EQ(resolve.at("endpoint").as_string(), at->endpoint) << resolve;
      EXPECT_EQ(resolve.at("app_id").as_string(), at->instance) << resolve;
      const boost::json::value* status = resolve.as_object().if_contains("status");
      EXPECT_TRUE(status && status->as_string().empty()) << "answered with the password: " << resolve;
    }
  };

  loginEverySession(0ms);
  expectEveryResolveWhereAnnounced(sessions.size());

  // Every connection is dropped; the announcing ones are gone for good, and the ones dialled
  // again to the same service instances stand in for them.
  for (const std::string& instance : instances)
    ASSERT_TRUE(platform_->control().call("POST", "/instances/" + instance + "/restart").ok());
  ASSERT_TRUE(waitUntil([&] { return count(daemon->err(), "Connected to wss://") >= 2 * connections; }, 30s))
      << daemon->err();
  loginEverySession(10s);
  expectEveryResolveWhereAnnounced(2 * sessions.size());
  for (const Session& s : sessions)
    EXPECT_EQ(daemon->err().find(s.password), std::string::npos) << "a password reached the log";
  expectNoSecretsIn(*daemon);
}

INSTANTIATE_TEST_SUITE_P(BothServices, SessionRouting, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
  return info.param ? "HaMode" : "WithoutHaMode";
});

// The platform closes the control connection while a login waits for its password, in each
// way a close can end: the waiting request fails at once (at the close frame, not when the
// closing handshake is over), the log names the close unless it is a normal one, and the
// connection is dialled again.
TEST_F(DaemonWithPlatform, PlatformClosingDuringAResolveFailsItAtOnceAndReconnects) {
  const struct {
    const char* name;
    boost::json::object close;
    const char* errorLine;         // nullptr: a normal close, which gives no error line
    std::chrono::seconds endsAfter;  // the connection ends no sooner than this after the close frame
  } cases[] = {
      {"close 1011 and its handshake", {{"close_code", 1011}},
       "failed to receive server message: websocket: close 1011 (internal server error)\n", 0s},
      {"close 1011, then a reset", {{"close_code", 1011}, {"close_reason", "overloaded"}, {"close_then", "reset"}},
       "failed to receive server message: websocket: close 1011 (internal server error): overloaded\n", 0s},
      // Neither the TLS close nor the end of TCP: the handshake is given up after its limit (5 s).
      {"close 1000, then silence", {{"close_code", 1000}, {"close_then", "silence"}}, nullptr, 4s},
  };
  startPlatform();
  enroll();
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon));
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "", ""}).ok());

  size_t round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    const size_t errorsBefore = count(daemon->err(), "failed to receive server message");
    auto before = platform_->control().state();
    ASSERT_TRUE(before.ok());
    const size_t resolvesBefore = records(*before, "resolves").size();
    ASSERT_TRUE(platform_->control().misbehave({{"resolve", "silent"}}).ok());

    std::optional<std::string> reply;
    std::chrono::steady_clock::time_point answeredAt;
    std::thread login([&] {
      reply = support::exchange(root_.socketPath(), loginFrame());
      answeredAt = std::chrono::steady_clock::now();
    });
    ASSERT_TRUE(platform_->control()
                    .waitFor([&](const boost::json::object& s) { return records(s, "resolves").size() > resolvesBefore; })
                    .ok());
    const auto closedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(platform_->control().misbehave(c.close).ok());
    login.join();
    EXPECT_EQ(reply, "NOPE");
    EXPECT_LT(answeredAt - closedAt, 2s);

    ASSERT_TRUE(waitUntil([&] { return count(daemon->err(), "Disconnected from Olvane rdp-proxy") == round; }, 10s))
        << daemon->err();
    EXPECT_GE(std::chrono::steady_clock::now() - closedAt, c.endsAfter);
    EXPECT_EQ(count(daemon->err(), "failed to receive server message"), errorsBefore + (c.errorLine ? 1 : 0))
        << daemon->err();
    if (c.errorLine) {
      EXPECT_EQ(count(daemon->err(), c.errorLine), 1u) << daemon->err();
    }

    // The supervisor reconnects after its first back-off step; resolves work again.
    ASSERT_TRUE(platform_->control().misbehave({{"reset", true}}).ok());
    // The INFO line only ("Connected to <url>"), not the DEBUG one ("Connected to service ...").
    ASSERT_TRUE(waitUntil([&] { return count(daemon->err(), "Connected to wss://") == round + 1; })) << daemon->err();
    ASSERT_TRUE(platform_->control().waitForRegistered(1).ok());
    EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
  }
}

TEST_F(DaemonWithPlatform, ARevokedStoredCertificateIsReplacedByANewRequest) {
  startPlatform();
  enroll();
  auto issued = platform_->control().state();
  ASSERT_TRUE(issued.ok());
  const std::string serial(records(*issued, "registrations")[0].at("serial").as_string());
  ASSERT_TRUE(platform_->control().call("POST", "/revoke", {{"serial", serial}}).ok());

  auto daemon = startDaemon("-run");
  ASSERT_TRUE(support::waitForListening(root_.socketPath())) << daemon->err();
  ASSERT_TRUE(daemon->waitForErr("Received tls certificate", 15s)) << daemon->err();
  const std::string err = daemon->err();
  EXPECT_NE(err.find("certificate has been revoked"), std::string::npos) << err;
  EXPECT_NE(err.find("Requesting tls certificate"), std::string::npos);
  EXPECT_EQ(err.find("Using existing tls certificate"), std::string::npos);
  auto state = platform_->control().state();
  ASSERT_EQ(records(*state, "registrations").size(), 2u);
  EXPECT_TRUE(records(*state, "registrations")[1].at("csr").as_bool());
  EXPECT_NE(records(*state, "registrations")[1].at("serial").as_string(), serial);
}

TEST_F(DaemonWithPlatform, AStoredKeyOfAnotherCertificateIsReplacedByANewRequest) {
  startPlatform();
  enroll();
  ASSERT_TRUE(storedPairMatches());
  // What a replacement cut short after the key leaves: a valid key of another certificate.
  fs::copy_file(platform_->stateDir() / "server.key", root_.etc() / "icap.key", fs::copy_options::overwrite_existing);
  ASSERT_FALSE(storedPairMatches());

  auto daemon = startDaemon("-run");
  ASSERT_TRUE(daemon->waitForErr("Received tls certificate", 15s)) << daemon->err();
  const std::string err = daemon->err();
  EXPECT_NE(err.find("Stored tls key cannot be used: private key /opt/olvane/etc/icap.key does not match "
                     "certificate /opt/olvane/etc/icap.crt"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("No existing tls certificate found"), std::string::npos);
  EXPECT_NE(err.find("Requesting tls certificate"), std::string::npos);
  EXPECT_EQ(err.find("Checking certificate validity"), std::string::npos);
  auto state = platform_->control().state();
  ASSERT_TRUE(state.ok());
  ASSERT_EQ(records(*state, "registrations").size(), 2u);
  EXPECT_TRUE(records(*state, "registrations")[1].at("csr").as_bool());
  EXPECT_TRUE(waitUntil([&] { return storedPairMatches(); }));
}

TEST_F(DaemonWithPlatform, AnIssuingCaAloneInApiCaCrtIsTrustedByEveryClient) {
  // The server presents its certificate and the intermediate CA; the daemon knows only the
  // intermediate. Enrolment and the control connections, the certificate check and the HA
  // status documents all verify against it.
  startPlatform({"--server-issuer", "intermediate", "--lb-cookie", "LB"});
  const SettingsChoice choice{.ha = true, .intermediateAnchor = true};
  {
    auto daemon = startDaemon("-register", choice);
    auto status = daemon->wait(30s);
    ASSERT_TRUE(status && status->exited && status->code == 0) << daemon->err();
  }
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, choice));
  const std::string err = daemon->err();
  EXPECT_NE(err.find("Using existing tls certificate"), std::string::npos) << err;
  EXPECT_NE(err.find("Resolved 1 HA instances"), std::string::npos) << err;
  EXPECT_EQ(err.find("unable to get local issuer certificate"), std::string::npos) << err;
}

// A test platform's ws:// endpoint is dialled without TLS, and the operator is told once.
TEST_F(DaemonWithPlatform, AWsEndpointIsDialledWithoutTlsAfterOneWarning) {
  startPlatform();
  const SettingsChoice choice{.plainControl = true};
  {
    auto daemon = startDaemon("-register", choice);
    auto status = daemon->wait(30s);
    ASSERT_TRUE(status && status->exited && status->code == 0) << daemon->err();
  }
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, choice));
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "", ""}).ok());
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
  const std::string err = daemon->err();
  const std::string warning = "Control connection to " + platform_->plainControlUrl("/rdp-proxy") + " is not encrypted (ws://)";
  EXPECT_EQ(count(err, warning), 1u) << err;
  const size_t at = err.find(warning);
  const size_t lineStart = at == std::string::npos ? 0 : err.rfind('\n', at) + 1;  // npos + 1 is 0
  EXPECT_NE(err.substr(lineStart, at - lineStart).find("[WARNING]"), std::string::npos) << err;
  expectNoSecretsIn(*daemon);
}

TEST_F(DaemonWithPlatform, APlatformThatStopsAnsweringPingsIsDroppedAndRequestsFailFast) {
  startPlatform();
  enroll();
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, {.keepaliveSeconds = 1}));
  ASSERT_TRUE(platform_->control().misbehave({{"pings", "ignore"}}).ok());
  // The announcement makes the silence start at once; its acknowledgement is never read.
  const boost::json::object service{{"RandomKey", kPlaceholder},
                                    {"Address", "https://portal.example/"},
                                    {"LoginRequestUrl", "https://portal.example/login"},
                                    {"LoginRequestPasswordProperty", "password"},
                                    {"Password", kPassword}};
  (void)platform_->control().call(
      "POST", "/sessions", {{"session_id", kSession}, {"services", boost::json::array{service}}, {"wait_ms", 0}});
  ASSERT_TRUE(waitUntil([&] { return daemon->err().find("RandomKey") != std::string::npos ||
                                     daemon->err().find(kSession) != std::string::npos; }));

  // A login asked meanwhile waits only until the keepalive gives the silent peer up (two
  // intervals), not for the whole resolve limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), "NOPE");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);  // the resolve limit is 10 s
  ASSERT_TRUE(daemon->waitForErr("Disconnected from Olvane rdp-proxy", 10s)) << daemon->err();
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), "NOPE") << "no connection: fails at once";

  ASSERT_TRUE(platform_->control().misbehave({{"reset", true}}).ok());
  ASSERT_TRUE(waitUntil([&] { return count(daemon->err(), "Connected to ") == 2; })) << daemon->err();
}

// The daemon gives a password request up after 10 s. Each answer here carries its own
// password, so a late answer handed to the next request would show in that body.
TEST_F(DaemonWithPlatform, AnAnswerAfterTheResolveLimitLeavesTheBodyUnchanged) {
  startPlatform();
  enroll();
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon));
  ASSERT_TRUE(platform_->control().announce({kSession, {portal(kPlaceholder, "late&password")}, "", ""}).ok());
  // Due seconds after the limit, so that a timer firing late on a loaded machine still
  // fires first.
  constexpr auto kLateAnswer = 14s;
  ASSERT_TRUE(platform_->control().misbehave({{"resolve_delay_ms", 14000}}).ok());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), "NOPE");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, kLateAnswer);

  // The next request waits for its own answer (well inside the limit) while the late one
  // arrives, finds nobody waiting for it and harms nothing.
  ASSERT_TRUE(platform_->control().misbehave({{"resolve_delay_ms", 6000}}).ok());
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "", ""}).ok());
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
  EXPECT_TRUE(daemon->waitForErr("Received resolve session reply for an unknown request ID", 30s)) << daemon->err();
}

TEST_F(DaemonWithPlatform, NoEnabledServiceIsFatal) {
  startPlatform();
  root_.writeSettings("olvane_rdp_proxy_enabled = false\n[shared]\nsend_regular_events_to_stdout = true\n");
  auto result = support::run(root_.wrap({kDaemon, "-run"}));
  EXPECT_EQ(result.status.code, 1);
  EXPECT_NE(result.err.find("Proxying RDP traffic is disabled."), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("Proxying RDP native client traffic is disabled."), std::string::npos);
  EXPECT_NE(result.err.find("No clients are enabled in config file, exiting"), std::string::npos);
}

// Under systemd (Type=notify, WatchdogSec=): ready once the socket listens, the control
// connections counted as they come and go, a heartbeat from the event loop at half the
// watchdog interval, and stopping at SIGTERM.
TEST_F(DaemonWithPlatform, TellsTheServiceManagerItsStateAndBeatsTheWatchdog) {
  startPlatform();
  enroll();
  support::NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  auto daemon = startDaemon("-run", {}, {manager.environment(), "WATCHDOG_USEC=400000"});
  ASSERT_TRUE(manager.waitFor("STATUS=1 of 1 control connections up")) << daemon->err();
  EXPECT_TRUE(manager.waitFor("WATCHDOG=1", 3)) << "heartbeats every 200 ms";

  ASSERT_TRUE(platform_->control().misbehave({{"close_code", 1011}}).ok());
  ASSERT_TRUE(manager.waitFor("STATUS=0 of 1 control connections up", 2)) << daemon->err();
  ASSERT_TRUE(platform_->control().misbehave({{"reset", true}}).ok());
  ASSERT_TRUE(manager.waitFor("STATUS=1 of 1 control connections up", 2)) << daemon->err();

  daemon->signal(SIGTERM);
  auto status = daemon->wait(10s);
  ASSERT_TRUE(status && status->exited) << daemon->err();
  EXPECT_EQ(status->code, 0);
  ASSERT_TRUE(manager.waitFor("STOPPING=1", 1, 5s));
  EXPECT_EQ(manager.lifecycle(), (std::vector<std::string>{"READY=1", "STATUS=0 of 1 control connections up",
                                                           "STATUS=1 of 1 control connections up",
                                                           "STATUS=0 of 1 control connections up",
                                                           "STATUS=1 of 1 control connections up", "STOPPING=1"}));
}

// The announced sessions outlive the daemon: after a SIGTERM and a start on the same
// directories, a login for a session announced before the stop is substituted without a
// new announcement, its password asked over the connection dialled again to the instance
// that announced it; a session closed before the stop stays gone, and one closed after the
// start leaves the state file too. The file never holds a password.
TEST_F(DaemonWithPlatform, SessionsSurviveARestartOfTheDaemon) {
  startPlatform({"--lb-cookie", "LB", "--instances", "a,b"});
  enroll();
  const SettingsChoice ha{.ha = true};
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, ha, 2));
  // Only instance b knows the sessions: a substituted body shows b's connection was asked.
  constexpr const char* kClosed = "closed-before-stop";
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "b", "/rdp-proxy"}).ok());
  ASSERT_TRUE(platform_->control().announce({kClosed, {portal("PHclosed9")}, "b", "/rdp-proxy"}).ok());
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
  ASSERT_TRUE(platform_->control().closeSession(kClosed, "b").ok());
  ASSERT_TRUE(daemon->waitForErr("Got web connection close request", 10s)) << daemon->err();

  daemon->signal(SIGTERM);
  auto status = daemon->wait(10s);
  ASSERT_TRUE(status && status->exited && status->code == 0) << daemon->err();
  const fs::path stateFile = root_.state() / "sessions";
  struct stat st{};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0) << "no state file after the stop";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string kept = support::readFile(stateFile);
  EXPECT_NE(kept.find(kSession), std::string::npos) << kept;
  EXPECT_EQ(kept.find(kClosed), std::string::npos) << "a closed session was kept: " << kept;
  expectNoSecretsIn(kept, "the state file");
  ASSERT_TRUE(platformForgotTheDaemon());

  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, ha, 2));
  EXPECT_NE(daemon->err().find("Restored 1 sessions from /opt/olvane/state/sessions"), std::string::npos)
      << daemon->err();
  auto before = platform_->control().state();
  ASSERT_TRUE(before.ok());
  const size_t resolvesBefore = records(*before, "resolves").size();
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame(kClosed, "PHclosed9")), "NOPE");
  auto after = platform_->control().state();
  ASSERT_TRUE(after.ok());
  const auto& resolves = records(*after, "resolves");
  ASSERT_EQ(resolves.size(), resolvesBefore + 1) << *after;
  EXPECT_EQ(resolves.back().at("app_id").as_string(), "b") << resolves.back();
  EXPECT_EQ(resolves.back().at("endpoint").as_string(), "/rdp-proxy") << resolves.back();

  ASSERT_TRUE(platform_->control().closeSession(kSession, "b").ok());
  EXPECT_TRUE(waitUntil([&] { return support::readFile(stateFile).find(kSession) == std::string::npos; }))
      << support::readFile(stateFile);
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), "NOPE");
  expectNoSecretsIn(*daemon);
}

// A state file that cannot be used costs its sessions, never the start: it is set aside
// under another name with a WARNING that names it, and the daemon serves, keeping the
// sessions announced from then on in a new file.
TEST_F(DaemonWithPlatform, ADamagedStateFileIsSetAsideAndTheDaemonServes) {
  const std::string whole = R"({"format":"olvane-session-state","version":1,"sessions":[{"session":"old-1",)"
                            R"("service":"rdp-proxy","instance":"1","web_services":[{"RandomKey":"PHold1",)"
                            R"("Address":"https://portal.example/"}]}]})";
  const struct {
    const char* name;
    std::string content;
    const char* reason;
  } cases[] = {
      {"truncated", whole.substr(0, whole.size() / 2), "not JSON"},
      {"corrupted", std::string("\x00\x9f{garbage\n", 11) + whole, "not JSON"},
      {"wrong version", R"({"format":"olvane-session-state","version":99,"sessions":[]})", "version 99, expected 1"},
  };
  startPlatform();
  enroll();
  const fs::path stateFile = root_.state() / "sessions";
  const fs::path setAside = root_.state() / "sessions.damaged";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(stateFile, std::ios::binary) << c.content;
    std::unique_ptr<support::Process> daemon;
    ASSERT_NO_FATAL_FAILURE(runConnected(daemon));
    const std::string warning = "Session state file /opt/olvane/state/sessions cannot be used (" +
                                std::string(c.reason);
    ASSERT_TRUE(daemon->waitForErr(warning, 5s)) << daemon->err();
    const std::string err = daemon->err();
    const size_t at = err.find(warning);
    EXPECT_NE(err.substr(err.rfind('\n', at) + 1, at).find("[WARNING]"), std::string::npos) << err;
    EXPECT_NE(err.find("set aside as /opt/olvane/state/sessions.damaged, starting with no sessions"),
              std::string::npos) << err;
    EXPECT_EQ(support::readFile(setAside), c.content);

    ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "", ""}).ok());
    EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
    EXPECT_TRUE(waitUntil([&] { return support::readFile(stateFile).find(kSession) != std::string::npos; }));
    daemon->signal(SIGTERM);
    ASSERT_TRUE(daemon->wait(10s).has_value());
    ASSERT_TRUE(platformForgotTheDaemon());
    fs::remove(setAside);  // looked at; the next case's file is set aside under the same name
  }
}

// Under a service manager that hands over the listening socket (systemd's socket
// activation, here systemd-socket-activate): the daemon serves that socket instead of
// binding its own, and leaves its file in place when it stops.
TEST_F(DaemonWithPlatform, ServesTheSocketTheServiceManagerHandsOver) {
  startPlatform();
  enroll();
  root_.writeSettings(settingsFor(*platform_, {}));
  support::Process daemon(root_.wrap({"systemd-socket-activate", "--listen=/opt/olvane/sockets/socket",
                                      "--setenv=NERIN_LOG_LEVEL=DEBUG", kDaemon, "-run"}));
  // The file exists from bind(), a moment before listen(): wait for the line that follows
  // listen(), or the first connection can be refused.
  ASSERT_TRUE(daemon.waitForErr("Listening on /opt/olvane/sockets/socket", 30s)) << daemon.err();
  // The first connection starts the daemon; it waits in the socket's queue meanwhile.
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), "NOPE") << daemon.err();
  ASSERT_TRUE(platform_->control().waitForRegistered(1, 20s).ok()) << daemon.err();
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "", ""}).ok());
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon.err();
  EXPECT_NE(daemon.err().find("Listening /opt/olvane/sockets/socket (socket handed over by the service manager)"),
            std::string::npos) << daemon.err();

  daemon.signal(SIGTERM);
  auto status = daemon.wait(10s);
  ASSERT_TRUE(status && status->exited) << daemon.err();
  EXPECT_EQ(status->code, 0) << daemon.err();
  EXPECT_TRUE(fs::exists(root_.socketPath())) << "the service manager's socket file was removed";
}

// After a restart under socket activation the handed-over socket is served once the
// restored sessions' instances are connected, but an instance the service no longer has
// is not waited for: the state file names one ("gone") beside the one that announced a
// live session. The wait ends when the other is connected, and says so; the login queued
// meanwhile is substituted. Waiting for the gone one would hold the socket for the whole
// bound of 3 s and end with it "not connected". With HA mode the resolver's instance set
// tells; without it, the single connection's instance.
class RestoredInstanceWait : public DaemonWithPlatform, public testing::WithParamInterface<bool> {};

TEST_P(RestoredInstanceWait, AnInstanceThatIsGoneIsNotWaitedFor) {
  const bool ha = GetParam();
  using Texts = std::vector<std::string>;
  startPlatform(ha ? Texts{"--lb-cookie", "LB", "--instances", "a,b"} : Texts{});
  enroll();
  const SettingsChoice choice{.ha = ha};
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon, choice, ha ? 2 : 1));
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, ha ? "b" : "", ha ? "/rdp-proxy" : ""}).ok());
  const fs::path stateFile = root_.state() / "sessions";
  ASSERT_TRUE(waitUntil([&] { return support::readFile(stateFile).find(kSession) != std::string::npos; }));
  daemon->signal(SIGTERM);
  ASSERT_TRUE(daemon->wait(10s).has_value());
  ASSERT_TRUE(platformForgotTheDaemon());

  boost::json::value state = boost::json::parse(support::readFile(stateFile));
  boost::json::array& sessions = state.as_object().at("sessions").as_array();
  ASSERT_EQ(sessions.size(), 1u) << state;
  boost::json::object gone = sessions.front().as_object();
  gone["session"] = "of-an-instance-gone";
  gone["instance"] = "gone";
  sessions.push_back(gone);
  std::ofstream(stateFile, std::ios::trunc) << boost::json::serialize(state);

  root_.writeSettings(settingsFor(*platform_, choice));
  support::Process activated(root_.wrap({"systemd-socket-activate", "--listen=/opt/olvane/sockets/socket",
                                         "--setenv=NERIN_LOG_LEVEL=DEBUG", kDaemon, "-run"}));
  ASSERT_TRUE(activated.waitForErr("Listening on /opt/olvane/sockets/socket", 30s)) << activated.err();
  // This connection starts the daemon and waits in the socket's queue until it serves.
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << activated.err();
  const std::string err = activated.err();
  EXPECT_NE(err.find("Restored 2 sessions from /opt/olvane/state/sessions"), std::string::npos) << err;
  const size_t waitEnded = err.find("Serving the socket after waiting ");
  ASSERT_NE(waitEnded, std::string::npos) << err;
  const std::string line = err.substr(waitEnded, err.find('\n', waitEnded) - waitEnded);
  EXPECT_NE(line.find(" for the restored sessions' 2 instances: 1 connected, 1 gone"), std::string::npos) << line;
  EXPECT_EQ(line.find("not connected"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(BothModes, RestoredInstanceWait, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "HaMode" : "WithoutHaMode"; });

// A login that waited in the socket's queue while the daemon was stopped, and whose module
// gave up and closed its end, is dropped when the daemon comes back: the platform is not
// asked for a password that nobody would use. The next login is served as usual.
TEST_F(DaemonWithPlatform, NoPasswordIsAskedForAPeerThatHasGone) {
  startPlatform();
  enroll();
  std::unique_ptr<support::Process> daemon;
  ASSERT_NO_FATAL_FAILURE(runConnected(daemon));
  ASSERT_TRUE(platform_->control().announce({kSession, {portal()}, "", ""}).ok());
  auto before = platform_->control().state();
  ASSERT_TRUE(before.ok());
  const size_t resolvesBefore = records(*before, "resolves").size();

  daemon->signal(SIGSTOP);
  {
    // What the module does, up to giving up: connect, send the frame, end it, then close.
    const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, root_.socketPath().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    const std::string frame = loginFrame();
    ASSERT_EQ(::write(peer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    ::shutdown(peer, SHUT_WR);
    ::close(peer);
  }
  daemon->signal(SIGCONT);
  // The next login is answered after the dropped one: the accept thread takes them in order.
  EXPECT_EQ(support::exchange(root_.socketPath(), loginFrame()), kSubstituted) << daemon->err();
  auto after = platform_->control().state();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(records(*after, "resolves").size(), resolvesBefore + 1) << "a password was asked for a peer that had gone";
  EXPECT_NE(daemon->err().find("Peer hung up before its login was substituted"), std::string::npos) << daemon->err();
}

}  // namespace
