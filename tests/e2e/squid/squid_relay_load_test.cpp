// The module under a busy proxy's traffic: many logins waiting on the daemon at once,
// clients that wait for "100 Continue", uploads far beyond the daemon's window, a daemon
// answering with too much or not accepting at all, small bodies that do not end, clients
// that go away mid-body, and Squid with several workers.

#include <openssl/sha.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <future>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "squid_relay_fixture.hpp"

// A namespace of its own: the e2e sources are compiled as one unit.
namespace squid_e2e::load {
namespace {

using Clock = std::chrono::steady_clock;

const std::string holdMark = "HOLD-THIS-REPLY";

// What the origin received: the body as echoed, or for /digest paths "<length> <sha256>".
std::string originBody(const std::optional<HttpReply>& reply) {
  return reply ? parseEcho(reply->body).body : "(no response)";
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::ostringstream hex;
  for (const unsigned char byte : digest) hex << std::hex << std::setw(2) << std::setfill('0') << +byte;
  return hex.str();
}

// User and system CPU time of a process, from /proc.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::istringstream stat(support::readFile("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  // The command name (field 2) holds no space for Squid; utime and stime are fields 14, 15.
  for (int i = 1; i < 14; ++i) stat >> field;
  long utime = 0, stime = 0;
  stat >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of a process, in KiB.
long peakMemoryKiB(pid_t pid) {
  std::istringstream status(support::readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// How long one request through Squid takes, and what the origin received.
struct Timed {
  std::chrono::milliseconds took;
  std::string body;
};

Timed timed(std::uint16_t port, const RawRequest& request) {
  const auto start = Clock::now();
  const auto reply = sendRaw(port, request.inPieces());
  return {std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start),
          originBody(reply)};
}

// Twenty logins the platform holds for 3 s take no one else's turn: small posts and pages
// sent meanwhile go through at once, and every held login is substituted in the end.
TEST_F(SquidRelay, CrowdOfHeldLoginsDelaysNoOtherRequest) {
  StubDaemon daemon(root_.socketPath(), Hold{holdMark, 3s});
  std::vector<std::future<std::optional<HttpReply>>> held;
  std::vector<std::string> heldLogins;
  for (int i = 0; i < 20; ++i) {
    heldLogins.push_back("username=held" + std::to_string(i) + "&password=" + marker +
                         "&note=" + holdMark);
    held.push_back(std::async(std::launch::async, [this, login = heldLogins.back()] {
      return sendRaw(squidPort_, request("POST", "/login", login).inPieces(), 0ms, 15s);
    }));
  }
  ASSERT_TRUE(daemon.waitForHeld(20, 5s)) << daemon.held() << " held";

  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    const std::string comment = "comment=" + std::to_string(i);
    const Timed other = i % 2 == 0 ? timed(squidPort_, request("GET", "/page"))
                                   : timed(squidPort_, request("POST", "/comment", comment));
    EXPECT_EQ(other.body, i % 2 == 0 ? "" : comment);
    // Well below the 3 s the held logins wait, on a loaded machine.
    EXPECT_LT(other.took, 1000ms);
  }
  EXPECT_EQ(daemon.held(), 20u) << "the other requests waited for held replies";

  for (std::size_t i = 0; i < held.size(); ++i) {
    ASSERT_EQ(held[i].wait_for(15s), std::future_status::ready) << i;
    EXPECT_EQ(originBody(held[i].get()), substituted(heldLogins[i])) << i;
  }
}

// A client that waits for "100 Continue" before its body gets it from Squid at once: the
// module holds the request until the body is there, so the origin could not send it.
TEST_F(SquidRelay, LoginWithExpectContinueIsSubstitutedWithoutWaiting) {
  StubDaemon daemon(root_.socketPath());
  RawRequest login = request("POST", "/login", loginForm);
  login.head.insert(login.head.size() - 2, "Expect: 100-continue\r\n");

  const auto start = Clock::now();
  HttpClient client(squidPort_);
  ASSERT_TRUE(client.send(login.head));
  EXPECT_EQ(client.receiveInterim(1s), 100);
  ASSERT_TRUE(client.send(login.body));
  const auto reply = client.receive(5s);
  const auto took = Clock::now() - start;

  EXPECT_EQ(originBody(reply), substituted(loginForm));
  EXPECT_LT(took, 1s);
  EXPECT_EQ(daemon.requests().size(), 1u);
}

// An upload far beyond the window to an origin slower than the client: the module passes
// it on as it goes, holding a bounded amount, at a cost that grows with its size only.
TEST_F(SquidRelay, LargeUploadStreamsIntactWithBoundedMemoryAndCpu) {
  StubDaemon daemon(root_.socketPath());
  std::string upload(64 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < upload.size(); ++i)
    upload[i] = static_cast<char>((i * 2654435761u) >> 13);
  const pid_t squid = squidPid();
  const auto cpuBefore = cpuTime(squid);
  const long memoryBefore = peakMemoryKiB(squid);

  auto sent = std::async(std::launch::async, [&] {
    return sendRaw(squidPort_, request("POST", "/digest", upload, "application/octet-stream")
                                   .inPieces(64), 0ms, 60s);
  });
  for (int i = 0; i < 5 && sent.wait_for(300ms) != std::future_status::ready; ++i) {
    const Timed page = timed(squidPort_, request("GET", "/page"));
    EXPECT_LT(page.took, 1000ms) << "page " << i << " during the upload";
  }
  ASSERT_EQ(sent.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(originBody(sent.get()), std::to_string(upload.size()) + " " + sha256Hex(upload));

  const auto cpu = cpuTime(squid) - cpuBefore;
  const long memoryGrowthKiB = peakMemoryKiB(squid) - memoryBefore;
  // A module that does nothing costs Squid about 0.2 s here; one that copies its whole
  // buffer on every call, seconds. Growth of the peak: Squid's own buffers and a bounded
  // window, not the upload.
  EXPECT_LT(cpu, 2000ms);
  EXPECT_LT(memoryGrowthKiB, 16 * 1024);
  EXPECT_TRUE(daemon.requests().empty());
  std::cout << "[ measure ] 64 MiB upload: Squid CPU " << cpu.count() << " ms, peak memory +"
            << memoryGrowthKiB << " KiB\n";
}

// A reply longer than the module takes is no substitution: the body goes on unchanged, the
// module says so once, and Squid serves on.
TEST_F(SquidRelay, DaemonReplyAboveTheCeilingLeavesTheBodyUnchanged) {
  StubDaemon daemon(root_.socketPath());
  const std::string login = loginForm + "&note=" + oversizeMark;

  EXPECT_EQ(originBody(sendRaw(squidPort_, request("POST", "/login", login).inPieces())), login);
  EXPECT_TRUE(squid_->waitForErr("\nLocal socket reply too long", 5s)) << squid_->err();

  EXPECT_EQ(originBody(sendRaw(squidPort_, request("POST", "/login", loginForm).inPieces())),
            substituted(loginForm));
  const std::string err = squid_->err();
  std::size_t lines = 0;
  for (auto at = err.find("reply too long"); at != std::string::npos;
       at = err.find("reply too long", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

// Squid with two workers: each kid loads the module and runs its own loop.
class SquidRelayWorkers : public SquidRelay {
 protected:
  int workers() const override { return 2; }
};

TEST_F(SquidRelayWorkers, LoginThroughEachKidIsSubstituted) {
  StubDaemon daemon(root_.socketPath());
  for (std::size_t kid = 1; kid <= kidPorts_.size(); ++kid) {
    SCOPED_TRACE("kid " + std::to_string(kid));
    const std::string login = "username=kid" + std::to_string(kid) + "&password=" + marker;
    EXPECT_EQ(originBody(sendRaw(kidPorts_[kid - 1], request("POST", "/login", login).inPieces())),
              substituted(login));
  }
  EXPECT_EQ(daemon.requests().size(), 2u);
}

// A listening socket on the daemon's path whose accept queue is full and that never
// accepts, as a stalled daemon behind its socket unit: every connect fails with EAGAIN.
class FullAcceptQueue {
 public:
  explicit FullAcceptQueue(const fs::path& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    fs::remove(path);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(listener_, target, sizeof address) != 0 || ::listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen on " + path.string());
    const group* proxy = ::getgrnam("proxy");
    if (!proxy || ::chown(path.c_str(), 0, proxy->gr_gid) != 0 || ::chmod(path.c_str(), 0770) != 0)
      throw std::runtime_error("cannot share " + path.string());
    while (true) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(client, target, sizeof address) != 0) {
        ::close(client);
        break;
      }
      queued_.push_back(client);
    }
  }
  ~FullAcceptQueue() {
    for (const int fd : queued_) ::close(fd);
    ::close(listener_);
    fs::remove(path_);
  }
  FullAcceptQueue(const FullAcceptQueue&) = delete;
  FullAcceptQueue& operator=(const FullAcceptQueue&) = delete;

 private:
  fs::path path_;
  int listener_ = -1;
  std::vector<int> queued_;
};

// Squid with an exchange bound of 2 s, so that posts held for it end soon.
class SquidRelayTwoSecondBound : public SquidRelay {
 protected:
  std::string serviceOptions() const override { return "exchange_timeout_ms=2000"; }

  // Forty small posts at once; what each origin received, and Squid's CPU for all of them.
  struct Posts {
    std::vector<std::string> bodies;
    std::chrono::milliseconds slowest{0};
    std::chrono::milliseconds squidCpu{0};
  };
  Posts fortyPosts() {
    const pid_t squid = squidPid();
    const auto cpuBefore = cpuTime(squid);
    std::vector<std::future<Timed>> sent;
    for (int i = 0; i < 40; ++i)
      sent.push_back(std::async(std::launch::async, [this] {
        return timed(squidPort_, request("POST", "/login", loginForm));
      }));
    Posts posts;
    for (auto& one : sent) {
      const Timed post = one.get();
      posts.bodies.push_back(post.body);
      posts.slowest = std::max(posts.slowest, post.took);
    }
    posts.squidCpu = cpuTime(squid) - cpuBefore;
    return posts;
  }
};

// A daemon that stops accepting costs Squid next to nothing: forty posts held while the
// socket's queue is full pass unchanged at the bound, for about the CPU they cost with the
// daemon answering (a loop that retried every millisecond burned a core for the bound).
TEST_F(SquidRelayTwoSecondBound, FullAcceptQueueCostsSquidNextToNothing) {
  Posts answering;
  {
    StubDaemon daemon(root_.socketPath());
    answering = fortyPosts();
  }
  for (const auto& body : answering.bodies) EXPECT_EQ(body, substituted(loginForm));

  const FullAcceptQueue stalled(root_.socketPath());
  const Posts held = fortyPosts();
  for (const auto& body : held.bodies) EXPECT_EQ(body, loginForm);
  EXPECT_GE(held.slowest, 1900ms) << "the posts were held for the bound";
  EXPECT_LT(held.slowest, 6000ms);
  EXPECT_LT(held.squidCpu, 500ms);
  EXPECT_TRUE(squid_->waitForErr("\nLocal socket exchange timed out: the daemon did not accept", 5s))
      << squid_->err();
  std::cout << "[ measure ] 40 posts, Squid CPU: " << answering.squidCpu.count()
            << " ms with the daemon answering, " << held.squidCpu.count()
            << " ms with its accept queue full (held for the 2 s bound)\n";
}

// A small chunked body held back: ended within the bound, it goes to the daemon whole; not
// ended by then, it goes on unchanged and streams on, and the origin gets all of it.
TEST_F(SquidRelayTwoSecondBound, SmallBodyNotEndedWithinTheBoundGoesOnUnchanged) {
  StubDaemon daemon(root_.socketPath());
  struct Case {
    std::chrono::milliseconds pause;
    std::string received;
    std::size_t framesSoFar;
  };
  const Case cases[] = {{300ms, substituted(loginForm), 1}, {3000ms, loginForm, 1}};
  for (const auto& c : cases) {
    const RawRequest login = request("POST", "/login", loginForm, formType, 16);
    const auto reply = sendRaw(squidPort_, {login.head + login.body.substr(0, 40), login.body.substr(40)},
                               c.pause, 8s);
    EXPECT_EQ(originBody(reply), c.received) << c.pause.count() << " ms";
    EXPECT_EQ(daemon.requests().size(), c.framesSoFar) << c.pause.count() << " ms";
  }
  EXPECT_EQ(originStrays(), "");
}

// A client that goes away while its body is held back, closing or resetting its
// connection, or breaking its chunked coding: the request is aborted, as Squid does without
// the module, and nothing with a body cut short reaches the origin (which logs a short or
// broken body as a stray). Squid 5.7 ends these requests itself, whatever the module does
// with the body's end (a module that handed the body over there sent nothing upstream
// either); the module's own part is RelayXaction.ClientGoneWhileTheBodyIsHeldBack...
// This guards the outcome through every Squid the tiers run.
TEST_F(SquidRelay, ClientGoneMidBodyNeverSendsATruncatedRequestUpstream) {
  StubDaemon daemon(root_.socketPath());
  enum class End { closed, reset, broken };
  struct Case {
    const char* what;
    std::size_t chunkSize;
    End end;
  };
  const Case cases[] = {
      {"chunked, closed", 16, End::closed},
      {"chunked, reset", 16, End::reset},
      {"chunked, broken", 16, End::broken},
      {"Content-Length, closed", 0, End::closed},
      {"Content-Length, reset", 0, End::reset},
  };
  for (const auto& c : cases) {
    const RawRequest login = request("POST", "/login", loginForm, formType, c.chunkSize);
    HttpClient client(squidPort_);
    ASSERT_TRUE(client.send(login.head + login.body.substr(0, 21))) << c.what;
    std::this_thread::sleep_for(300ms);  // Squid has the head and part of the body
    if (c.end == End::reset) client.hangUp();
    if (c.end == End::broken) {
      ASSERT_TRUE(client.send("zz\r\nnot a chunk\r\n")) << c.what;
      std::this_thread::sleep_for(300ms);
    }
  }
  // Squid logs each transaction as it ends (besides, at times, a connection that carried no
  // request at all).
  const auto logged = [&] {
    std::istringstream log(support::readFile(runDir_ / "access.log"));
    std::size_t logins = 0;
    for (std::string line; std::getline(log, line);) logins += line.find("/login") != std::string::npos;
    return logins;
  };
  for (const auto deadline = Clock::now() + 5s; logged() < 5 && Clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(logged(), 5u) << support::readFile(runDir_ / "access.log");
  std::this_thread::sleep_for(300ms);  // time for a stray request to reach the origin
  EXPECT_EQ(originStrays(), "");
  EXPECT_TRUE(daemon.requests().empty());

  EXPECT_EQ(originBody(sendRaw(squidPort_, request("POST", "/login", loginForm).inPieces())),
            substituted(loginForm));
}

}  // namespace
}  // namespace squid_e2e::load
