// The exchange with the daemon, against a fake daemon on the fixed socket path: the bytes
// of the frame, which replies replace the body, and the Content-Length that goes upstream.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libecap/common/errors.h>

#include <chrono>
#include <memory>

#include "daemon_exchange.hpp"
#include "ecap_relay.hpp"
#include "exchange_pool.hpp"
#include "fake_host.hpp"
#include "localframe/localframe.hpp"
#include "support/fake_daemon.hpp"
#include "support/olvane_root.hpp"

namespace fakeecap {
namespace {

// The whole program runs with an empty /opt/olvane of its own, so the fixed socket path is
// the fake daemon's.
[[maybe_unused]] auto* const privateRoot = testing::AddGlobalTestEnvironment(new support::PrivateOlvaneRoot);

// The daemon on the fixed socket path: the same reply to every frame; held, each reply
// waits for release().
struct FakeDaemon : support::FakeDaemon {
  explicit FakeDaemon(std::string reply, bool held = false)
      : support::FakeDaemon(localframe::kSocketPath, std::move(reply), held) {}
};

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Values = std::vector<std::string>;

const std::string uri = "http://app.example/login";                // 24 bytes
const std::string formType = "application/x-www-form-urlencoded";  // 33 bytes
const std::string body60 = "user=alice&password=PLACEHOLDER-0123456789abcdef0123456789ab";

struct Outcome {
  std::string body;
  FakeHeader headers;
  std::string diagnostics;
};

// One request through a transaction in the order Squid drives it: start, the body in the
// given pieces (the adapted body pulled whenever offered), the virgin body ends, the event
// loop runs until the adapted request is handed over, the rest is pulled.
Outcome relay(const Headers& headers, const std::vector<std::string>& pieces) {
  auto host = requestXaction(uri, headers, true);
  host->pullOnAvailable = true;
  testing::internal::CaptureStderr();
  host->adapter->start();
  for (const auto& piece : pieces) host->deliver(piece);
  host->adapter->noteVbContentDone(true);
  EXPECT_TRUE(runEventLoopUntil([&] { return host->count("useAdapted") == 1; }));
  host->pull();
  return {host->pulled, host->adaptedHeaders(), testing::internal::GetCapturedStderr()};
}

Outcome relay(const Headers& headers, const std::string& body) {
  return relay(headers, std::vector<std::string>{body});
}

// Whether the module has exchanges queued, running or not yet handed to their transaction:
// the service then shortens the proxy's wait.
bool exchangesOutstanding() {
  timeval wait{1, 0};
  relayService()->suspend(wait);
  return wait.tv_sec != 1;
}

// Sets the module's bound on each exchange for one test.
class ExchangeTimeout {
 public:
  explicit ExchangeTimeout(const std::string& ms) {
    relayService()->configure(FakeOptions({{"exchange_timeout_ms", ms}}));
  }
  ~ExchangeTimeout() { relayService()->configure(FakeOptions()); }
};

std::vector<std::string> piecesOf(const std::string& body, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < body.size(); at += size) pieces.push_back(body.substr(at, size));
  return pieces;
}

Headers formPost(const std::string& contentLength) {
  return {{"User-Agent", "Mozilla/5.0 Session=s-1"},
          {"Content-Type", formType},
          {"Content-Length", contentLength}};
}

TEST(Exchange, SendsTheFrameAndUsesTheReplacement) {
  ASSERT_EQ(body60.size(), 60u);
  const std::string replacement(64, 'r');
  FakeDaemon daemon(replacement);

  const Outcome out = relay(formPost("60"), body60);

  ASSERT_EQ(daemon.frames().size(), 1u);
  EXPECT_EQ(daemon.frames()[0], "\x18\x00"s + uri +  //
                                    "\x12"
                                    "Transfer-Encoding\n" +  //
                                    "\x2E"
                                    "Content-Type\n" +
                                    formType +  //
                                    "\x22"
                                    "User-Agent\nMozilla/5.0 Session=s-1" +  // as received
                                    "\x3C\x00\x00\x00"s +
                                    body60);
  EXPECT_EQ(out.body, replacement);
  EXPECT_EQ(out.headers.all("Content-Length"), Values{"64"});
  EXPECT_EQ(out.headers.all("User-Agent"), Values{"Mozilla/5.0 "});
  EXPECT_EQ(out.diagnostics, "");
}

TEST(Exchange, OnlyExactlyNopeOrAnEmptyReplyKeepsTheBody) {
  struct Case {
    std::string reply, body, contentLength;
  };
  const Case cases[] = {
      {"NOPE", body60, "60"},
      {"", body60, "60"},
      {"NOPE\n", "NOPE\n", "5"},
      {"abc", "abc", "3"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.reply);
    const Outcome out = relay(formPost("60"), body60);
    EXPECT_EQ(daemon.frames().size(), 1u) << c.reply;
    EXPECT_EQ(out.body, c.body) << c.reply;
    EXPECT_EQ(out.headers.all("Content-Length"), Values{c.contentLength}) << c.reply;
  }
}

TEST(Exchange, ContentLengthThatReadsAsZeroIsReportedAndLeftAlone) {
  struct Case {
    Headers headers;
    Values contentLength;
    std::string diagnostics;
  };
  const Case cases[] = {
      {formPost("0"), {"0"}, "\nInvalid content length"},
      {formPost("abc"), {"abc"}, "\nInvalid content length"},
      {{{"Transfer-Encoding", "chunked"}}, {}, ""},  // no length header is added
  };
  for (const auto& c : cases) {
    FakeDaemon daemon("replaced");
    const Outcome out = relay(c.headers, body60);
    EXPECT_EQ(out.body, "replaced");
    EXPECT_EQ(out.headers.all("Content-Length"), c.contentLength);
    EXPECT_EQ(out.diagnostics, c.diagnostics);
  }
}

// The daemon sees a body whole, in one frame, however the client delivered it; a body
// longer than 16383 bytes never reaches it, declared or not.
TEST(Exchange, OnlyWholeBodiesOfUpTo16383BytesGoToTheDaemonInOneFrame) {
  for (const std::size_t size : {60u, 16383u, 16384u, 40000u}) {
    for (const std::size_t piece : {size, std::size_t{4000}, std::size_t{7}}) {
      for (const bool declared : {true, false}) {
        FakeDaemon daemon("replaced");
        const std::string body(size, 'b');
        Headers headers = declared ? formPost(std::to_string(size))
                                   : Headers{{"Transfer-Encoding", "chunked"}};
        const Outcome out = relay(headers, piecesOf(body, piece));
        const bool sent = size <= 16383;
        const auto what = std::to_string(size) + " in pieces of " + std::to_string(piece) +
                          (declared ? ", declared" : ", chunked");
        ASSERT_EQ(daemon.frames().size(), sent ? 1u : 0u) << what;
        if (sent) {
          const std::string frame = daemon.frames()[0];
          EXPECT_EQ(frame.substr(frame.size() - size), body) << what;
        }
        EXPECT_EQ(out.body, sent ? "replaced" : body) << what;
        EXPECT_EQ(out.headers.all("Content-Length"),
                  declared ? Values{sent ? "8" : std::to_string(size)} : Values{})
            << what;
      }
    }
  }
}

TEST(Exchange, ContentLengthThatCannotBeCorrectedKeepsTheRequestAsItCame) {
  FakeDaemon daemon(std::string(64, 'r'));
  const Outcome out = relay(formPost("-9223372036854775808"), body60);
  EXPECT_EQ(out.body, body60);
  EXPECT_EQ(out.headers.all("Content-Length"), Values{"-9223372036854775808"});
  EXPECT_EQ(out.diagnostics, "\nContent length out of range");
}

// A daemon that accepts and never answers holds the request only for the bound.
TEST(Exchange, ExchangeEndsAtItsBoundAndTheBodyPassesUnchanged) {
  const ExchangeTimeout bound("200");
  FakeDaemon daemon("replaced", /*held=*/true);
  const Outcome out = relay(formPost("60"), body60);
  EXPECT_EQ(out.body, body60);
  EXPECT_EQ(out.headers.all("Content-Length"), Values{"60"});
  EXPECT_EQ(out.diagnostics, "\nLocal socket exchange timed out");
}

TEST(Exchange, TimeoutOptionMustBeAWholeNumberOfMilliseconds) {
  for (const std::string bad : {"0", "-5", "abc", "100ms", "600001"}) {
    EXPECT_THROW(relayService()->configure(FakeOptions({{"exchange_timeout_ms", bad}})),
                 libecap::TextException)
        << bad;
  }
  EXPECT_NO_THROW(relayService()->configure(FakeOptions()));
}

// With every worker busy and the queue full, a further body goes on at once, unchanged;
// the queued ones are all substituted once the daemon answers.
TEST(Exchange, FullQueuePassesTheBodyAtOnce) {
  FakeDaemon daemon("replaced", /*held=*/true);
  constexpr std::size_t capacity =
      Adapter::ExchangePool::defaultWorkers + Adapter::ExchangePool::defaultQueueLimit;
  std::vector<std::unique_ptr<FakeHostXaction>> waiting;
  for (std::size_t i = 0; i <= capacity; ++i) {
    auto host = requestXaction(uri, formPost("60"), true);
    testing::internal::CaptureStderr();
    host->adapter->start();
    host->deliver(body60);
    host->adapter->noteVbContentDone(true);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    if (i < capacity) {
      ASSERT_EQ(host->count("useAdapted"), 0) << i;
      waiting.push_back(std::move(host));
      continue;
    }
    EXPECT_EQ(diagnostics, "\nLocal socket exchange queue full");
    EXPECT_EQ(host->count("useAdapted"), 1);
    EXPECT_EQ(host->pull(), body60);
  }

  daemon.release();
  ASSERT_TRUE(runEventLoopUntil([&] {
    for (const auto& host : waiting)
      if (host->count("useAdapted") == 0) return false;
    return true;
  }));
  for (const auto& host : waiting) EXPECT_EQ(host->pull(), "replaced");
}

// The host may end a transaction while its exchange is out: stopped, or let go entirely.
// The outcome is then dropped without a call to the host (AddressSanitizer builds check
// that nothing touches the transaction after it is gone).
TEST(Exchange, OutcomeForATransactionTheHostEndedIsDropped) {
  for (const bool released : {false, true}) {
    FakeDaemon daemon("replaced", /*held=*/true);
    auto host = requestXaction(uri, formPost("60"), true);
    host->adapter->start();
    host->deliver(body60);
    host->adapter->noteVbContentDone(true);
    ASSERT_TRUE(exchangesOutstanding());

    if (released)
      host->adapter.reset();
    else
      host->adapter->stop();
    const auto callsWhenEnded = host->calls;
    daemon.release();
    ASSERT_TRUE(runEventLoopUntil([] { return !exchangesOutstanding(); }));

    EXPECT_EQ(daemon.frames().size(), 1u);
    EXPECT_EQ(host->calls, callsWhenEnded) << (released ? "released" : "stopped");
    EXPECT_EQ(host->count("useAdapted"), 0);
  }
}

TEST(Exchange, UserAgentTooLongForItsRecordSkipsTheExchange) {
  FakeDaemon daemon("replaced");
  const std::string product(240, 'p');
  Headers headers = formPost("60");
  headers[0].second = product + " Session=s-1";

  const Outcome out = relay(headers, body60);

  EXPECT_TRUE(daemon.frames().empty());
  EXPECT_EQ(out.body, body60);
  EXPECT_EQ(out.headers.all("User-Agent"), Values{product + " "});
}

TEST(Exchange, WithoutTheDaemonTheBodyPassesUnchanged) {
  const Outcome out = relay(formPost("60"), body60);
  EXPECT_EQ(out.body, body60);
  EXPECT_EQ(out.headers.all("Content-Length"), Values{"60"});
  EXPECT_EQ(out.diagnostics, "\nConnection to local socket failed");
}

// Without MSG_NOSIGNAL this write would end the whole proxy through SIGPIPE.
TEST(Exchange, DaemonGoneBeforeTheFrameIsSentIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[1]);
  Adapter::DaemonExchange exchange(Adapter::DaemonExchange::Clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(exchange.send_request(ends[0], "frame"));
  EXPECT_EQ(exchange.diagnostics(), "\nError");
  ::close(ends[0]);
}

}  // namespace
}  // namespace fakeecap
