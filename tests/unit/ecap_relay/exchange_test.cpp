// The exchange with the daemon, against a fake daemon on the fixed socket path: the bytes
// of the frame, which replies replace the body, and the Content-Length that goes upstream.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libecap/common/errors.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "daemon_exchange.hpp"
#include "ecap_relay.hpp"
#include "exchange_loop.hpp"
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

// One exchange on the module's loop, with its outcome as delivered on the calling thread.
struct LoopExchange {
  std::shared_ptr<Adapter::ExchangeClaim> claim = std::make_shared<Adapter::ExchangeClaim>();
  std::shared_ptr<std::optional<Adapter::ExchangeOutcome>> outcome =
      std::make_shared<std::optional<Adapter::ExchangeOutcome>>();

  bool submitTo(Adapter::ExchangeLoop& loop, std::string frame, std::chrono::milliseconds bound) {
    return loop.submit(std::move(frame), Adapter::DaemonExchange::Clock::now() + bound, claim,
                       [out = outcome](Adapter::ExchangeOutcome o) { *out = std::move(o); });
  }
  bool done() const { return outcome->has_value(); }
};

// Delivers finished exchanges until `done` holds or 10 s have passed.
bool deliverUntil(Adapter::ExchangeLoop& loop, const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    loop.deliverFinished();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Every exchange ends at its own deadline while the others wait on, and one the daemon
// answers meanwhile is not held up by those it holds: no exchange waits on another.
TEST(ExchangeLoop, EachExchangeEndsAtItsOwnDeadlineWithoutHoldingUpOthers) {
  support::FakeDaemon daemon(
      localframe::kSocketPath, [](const std::string& frame) { return "reply to " + frame; },
      support::FakeDaemon::Hold{
          .applies = [](const std::string& frame) { return frame.starts_with("held"); }});
  Adapter::ExchangeLoop loop;
  std::vector<LoopExchange> held(20);
  for (std::size_t i = 0; i < held.size(); ++i)
    ASSERT_TRUE(held[i].submitTo(loop, "held " + std::to_string(i),
                                 std::chrono::milliseconds(i < 10 ? 1500 : 60000)));
  ASSERT_TRUE(daemon.waitForHeld(20, std::chrono::seconds(5)));

  LoopExchange answered;
  ASSERT_TRUE(answered.submitTo(loop, "quick", std::chrono::seconds(30)));
  ASSERT_TRUE(deliverUntil(loop, [&] { return answered.done(); }));
  EXPECT_EQ((*answered.outcome)->reply, "reply to quick");

  // The short bounds pass; the long ones still wait.
  ASSERT_TRUE(deliverUntil(loop, [&] {
    for (std::size_t i = 0; i < 10; ++i)
      if (!held[i].done()) return false;
    return true;
  }));
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*held[i].outcome)->reply, "") << i;
    EXPECT_EQ((*held[i].outcome)->diagnostics, "\nLocal socket exchange timed out") << i;
  }
  for (std::size_t i = 10; i < 20; ++i) EXPECT_FALSE(held[i].done()) << i;

  daemon.release();
  ASSERT_TRUE(deliverUntil(loop, [&] { return loop.outstanding() == 0; }));
  for (std::size_t i = 10; i < 20; ++i)
    EXPECT_EQ((*held[i].outcome)->reply, "reply to held " + std::to_string(i)) << i;
}

// Beyond the limit a frame is refused at once; a delivered outcome frees its place.
TEST(ExchangeLoop, ExchangesBeyondTheLimitAreRefusedAtOnce) {
  FakeDaemon daemon("replaced", /*held=*/true);
  Adapter::ExchangeLoop loop(3);
  std::vector<LoopExchange> exchanges(4);
  for (std::size_t i = 0; i < 3; ++i)
    ASSERT_TRUE(exchanges[i].submitTo(loop, "frame", std::chrono::seconds(30)));
  EXPECT_FALSE(exchanges[3].submitTo(loop, "frame", std::chrono::seconds(30)));
  EXPECT_EQ(loop.outstanding(), 3u);

  daemon.release();
  ASSERT_TRUE(deliverUntil(loop, [&] { return exchanges[0].done(); }));
  EXPECT_TRUE(exchanges[3].submitTo(loop, "frame", std::chrono::seconds(30)));
  ASSERT_TRUE(deliverUntil(loop, [&] { return loop.outstanding() == 0; }));
  for (const auto& exchange : exchanges) EXPECT_EQ((*exchange.outcome)->reply, "replaced");
}

// An abandoned exchange gives its place back without waiting for the daemon, and its
// outcome never arrives.
TEST(ExchangeLoop, AbandonedExchangeIsClosedAndItsOutcomeDropped) {
  FakeDaemon daemon("replaced", /*held=*/true);
  Adapter::ExchangeLoop loop;
  LoopExchange abandoned, kept;
  ASSERT_TRUE(abandoned.submitTo(loop, "frame", std::chrono::seconds(30)));
  ASSERT_TRUE(kept.submitTo(loop, "frame", std::chrono::seconds(30)));
  ASSERT_TRUE(daemon.waitForHeld(2, std::chrono::seconds(5)));

  loop.abandon(*abandoned.claim);
  ASSERT_TRUE(deliverUntil(loop, [&] { return loop.outstanding() == 1; }));
  daemon.release();
  ASSERT_TRUE(deliverUntil(loop, [&] { return kept.done(); }));
  EXPECT_FALSE(abandoned.done());
  EXPECT_EQ(loop.outstanding(), 0u);
}

// A reply longer than the ceiling is not read on: the body passes unchanged, with one line.
TEST(Exchange, ReplyAboveTheCeilingLeavesTheBodyUnchanged) {
  struct Case {
    std::size_t replySize;
    bool replaces;
  };
  for (const Case c : {Case{Adapter::replyCeiling(), true},
                       Case{Adapter::replyCeiling() + 1, false}, Case{8 * 1024 * 1024, false}}) {
    FakeDaemon daemon(std::string(c.replySize, 'r'));
    const Outcome out = relay(formPost("60"), body60);
    EXPECT_TRUE(out.body == (c.replaces ? std::string(c.replySize, 'r') : body60)) << c.replySize;
    EXPECT_EQ(out.diagnostics, c.replaces ? "" : "\nLocal socket reply too long") << c.replySize;
  }
}

// Beyond the window the body streams: the module takes virgin bytes only while it holds
// fewer than the bound, more as adapted ones are taken, and everything arrives once and in
// order, however the proxy cuts and offers it.
TEST(Exchange, LongBodyStreamsThroughABoundedBuffer) {
  std::string body(1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  for (const std::size_t piece : {body.size(), std::size_t{70000}, std::size_t{1000}}) {
    FakeDaemon daemon("replaced");
    auto host = requestXaction(uri, formPost(std::to_string(body.size())), true);
    host->adapter->start();
    std::size_t delivered = 0;
    for (int round = 0; delivered < body.size(); ++round) {
      const std::string next = body.substr(delivered, piece);
      host->deliver(next);
      delivered += next.size();
      // What the module took and has not yet passed on stays within the bound.
      EXPECT_LE(delivered - host->pending.size() - host->pulled.size(), Adapter::heldBodyBound)
          << piece;
      if (round % 3 == 0) host->pull();  // the reader falls behind at times
    }
    host->adapter->noteVbContentDone(true);
    host->pull();
    EXPECT_TRUE(host->pending.empty()) << piece;
    EXPECT_TRUE(host->pulled == body) << piece << ": " << host->pulled.size() << " bytes";
    EXPECT_TRUE(daemon.frames().empty()) << piece;
  }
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
    ASSERT_TRUE(daemon.waitForHeld(1, std::chrono::seconds(5)));

    if (released)
      host->adapter.reset();
    else
      host->adapter->stop();
    const auto callsWhenEnded = host->calls;
    // The exchange is closed without waiting for the daemon.
    ASSERT_TRUE(runEventLoopUntil([] { return !exchangesOutstanding(); }));
    daemon.release();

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

// A daemon that goes away while the frame is still being sent: without MSG_NOSIGNAL the
// write would end the whole proxy through SIGPIPE.
TEST(Exchange, DaemonGoneBeforeTheFrameIsSentIsAnErrorNotASignal) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, localframe::kSocketPath, sizeof address.sun_path - 1);
  ::unlink(localframe::kSocketPath);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::thread goneAtOnce([listener] { ::close(::accept(listener, nullptr, nullptr)); });

  Adapter::ExchangeLoop loop;
  LoopExchange exchange;
  // Far more than the socket buffers take, so the loop is still sending when the peer goes.
  ASSERT_TRUE(
      exchange.submitTo(loop, std::string(16 * 1024 * 1024, 'f'), std::chrono::seconds(30)));
  ASSERT_TRUE(deliverUntil(loop, [&] { return exchange.done(); }));
  goneAtOnce.join();
  ::close(listener);
  ::unlink(localframe::kSocketPath);
  EXPECT_EQ((*exchange.outcome)->diagnostics, "\nError");
  EXPECT_EQ((*exchange.outcome)->reply, "");
}

}  // namespace
}  // namespace fakeecap
