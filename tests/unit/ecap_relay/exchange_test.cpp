// The exchange with the daemon, against a fake daemon on the fixed socket path: the bytes
// of the frame, which replies replace the body, and the Content-Length that goes upstream.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <libecap/common/errors.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <atomic>
#include <vector>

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
Outcome relay(const Headers& headers, const std::vector<std::string>& pieces,
             bool hostLendsValues = false) {
  auto host = requestXaction(uri, headers, true);
  host->virginMsg->headers.lendsValues = hostLendsValues;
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

// A host may lend a header value (an area into its own storage) rather than copy it: the
// User-Agent kept for the frame must outlive the field that the mark's removal replaces.
TEST(Exchange, AUserAgentTheHostOnlyLendsOutlivesItsField) {
  FakeDaemon daemon("NOPE");
  const Outcome out = relay(formPost("60"), {body60}, true);
  ASSERT_EQ(daemon.frames().size(), 1u);
  EXPECT_NE(daemon.frames()[0].find("User-Agent\nMozilla/5.0 Session=s-1"), std::string::npos);
  EXPECT_EQ(out.headers.all("User-Agent"), Values{"Mozilla/5.0 "});
  EXPECT_EQ(out.body, body60);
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
  const ExchangeBound bound("200");
  FakeDaemon daemon("replaced", /*held=*/true);
  const Outcome out = relay(formPost("60"), body60);
  EXPECT_EQ(out.body, body60);
  EXPECT_EQ(out.headers.all("Content-Length"), Values{"60"});
  EXPECT_EQ(out.diagnostics, "\nLocal socket exchange timed out");
}

// A value out of range never switches the module off: the bound in force stays (the
// default at first), and one line names the option and the value kept.
TEST(Exchange, InvalidTimeoutOptionKeepsTheBoundInForce) {
  auto& service = dynamic_cast<Adapter::Service&>(*relayService());
  const std::string rule = " (a whole number of milliseconds from 1 to 600000): keeping ";
  struct Case {
    std::string value;
    bool reconfigure;
    long boundMs;
    std::string line;
  };
  const Case cases[] = {
      {"abc", false, 11000, "\nInvalid exchange_timeout_ms \"abc\"" + rule + "11000"},
      {"5000", false, 5000, ""},
      {"0", true, 5000, "\nInvalid exchange_timeout_ms \"0\"" + rule + "5000"},
      {"-5", true, 5000, "\nInvalid exchange_timeout_ms \"-5\"" + rule + "5000"},
      {"100ms", false, 5000, "\nInvalid exchange_timeout_ms \"100ms\"" + rule + "5000"},
      {"600001", true, 5000, "\nInvalid exchange_timeout_ms \"600001\"" + rule + "5000"},
      {"600000", true, 600000, ""},
  };
  service.configure(FakeOptions());
  for (const auto& c : cases) {
    const FakeOptions options({{"exchange_timeout_ms", c.value}});
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(c.reconfigure ? service.reconfigure(options) : service.configure(options));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.value;
    EXPECT_EQ(service.exchangeBound().count(), c.boundMs) << c.value;
  }
  service.configure(FakeOptions());
  EXPECT_EQ(service.exchangeBound(), Adapter::defaultExchangeTimeout);
}

// One exchange on the module's loop, with its outcome as delivered on the calling thread.
struct LoopExchange {
  std::shared_ptr<Adapter::ExchangeClaim> claim = std::make_shared<Adapter::ExchangeClaim>();
  std::shared_ptr<std::optional<Adapter::ExchangeOutcome>> outcome =
      std::make_shared<std::optional<Adapter::ExchangeOutcome>>();

  bool submitTo(Adapter::ExchangeLoop& loop, std::string frame, std::chrono::milliseconds bound) {
    return loop.submit(std::move(frame), Adapter::DaemonExchange::Clock::now() + bound, claim,
                       [out = outcome](Adapter::ExchangeOutcome o) { *out = std::move(o); }) ==
           Adapter::ExchangeLoop::Submitted::accepted;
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
  EXPECT_EQ((*answered.outcome)->reply.view(), "reply to quick");

  // The short bounds pass; the long ones still wait.
  ASSERT_TRUE(deliverUntil(loop, [&] {
    for (std::size_t i = 0; i < 10; ++i)
      if (!held[i].done()) return false;
    return true;
  }));
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ((*held[i].outcome)->reply.view(), "") << i;
    EXPECT_EQ((*held[i].outcome)->diagnostics, "\nLocal socket exchange timed out") << i;
  }
  for (std::size_t i = 10; i < 20; ++i) EXPECT_FALSE(held[i].done()) << i;

  daemon.release();
  ASSERT_TRUE(deliverUntil(loop, [&] { return loop.outstanding() == 0; }));
  for (std::size_t i = 10; i < 20; ++i)
    EXPECT_EQ((*held[i].outcome)->reply.view(), "reply to held " + std::to_string(i)) << i;
}

// The proxy's thread writes a wake-up only when none is pending, so a wake-up must never be
// lost between the loop taking one and the next submission: an exchange left untaken has
// no deadline armed and would never end. Bursts of every size, each submitted while the
// loop may be taking the previous one, and each exchange answered long before its bound.
TEST(ExchangeLoop, NoSubmissionWaitsForALaterOne) {
  support::FakeDaemon daemon(localframe::kSocketPath,
                             [](const std::string& frame) { return "reply to " + frame; });
  Adapter::ExchangeLoop loop;
  for (int round = 0; round < 200; ++round) {
    std::vector<LoopExchange> burst(1 + round % 4);
    for (std::size_t i = 0; i < burst.size(); ++i)
      ASSERT_TRUE(burst[i].submitTo(loop, std::to_string(round) + "." + std::to_string(i),
                                    std::chrono::seconds(60)));
    ASSERT_TRUE(deliverUntil(loop, [&] {
      return std::all_of(burst.begin(), burst.end(), [](const auto& e) { return e.done(); });
    })) << "round " << round;
    for (std::size_t i = 0; i < burst.size(); ++i)
      EXPECT_EQ((*burst[i].outcome)->reply.view(),
                "reply to " + std::to_string(round) + "." + std::to_string(i));
  }
  EXPECT_EQ(loop.outstanding(), 0u);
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
  for (const auto& exchange : exchanges) EXPECT_EQ((*exchange.outcome)->reply.view(), "replaced");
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
  EXPECT_EQ((*exchange.outcome)->reply.view(), "");
}

// An exchange whose Done counts its calls, and may throw as a transaction's host call can.
struct CountedExchange {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::shared_ptr<Adapter::ExchangeOutcome> outcome = std::make_shared<Adapter::ExchangeOutcome>();

  bool submitTo(Adapter::ExchangeLoop& loop, bool throws = false) {
    return loop.submit("frame", Adapter::DaemonExchange::Clock::now() + std::chrono::seconds(30),
                       nullptr,
                       [calls = calls, out = outcome, throws](Adapter::ExchangeOutcome o) {
                         ++*calls;
                         *out = std::move(o);
                         if (throws) throw std::runtime_error("the host's resume threw");
                       }) == Adapter::ExchangeLoop::Submitted::accepted;
  }
};

// A throw on the loop's thread while a batch of exchanges is taken, or while one of them
// takes its step, or from one transaction's completion: every exchange still ends in
// exactly one outcome (a failure for those the fault cut off), the other completions are
// delivered, and every place in flight is given back.
TEST(ExchangeLoop, EveryExchangeEndsInOneOutcomeWhateverThrows) {
  using Point = Adapter::ExchangeLoop::Point;
  struct Case {
    const char* where;
    std::optional<Point> point;  // on the loop's thread; none: the first completion throws
    std::size_t failed;          // outcomes that are a failure
    std::size_t completionsThrown;
  };
  const Case cases[] = {
      {"batch taken", Point::taken, 5, 0},
      {"exchange stepped", Point::stepped, 5, 0},
      {"completion", std::nullopt, 0, 1},
  };
  for (const auto& c : cases) {
    // Replies wait, so that no exchange ends before the fault; only the completion case
    // lets them go.
    FakeDaemon daemon("replaced", /*held=*/true);
    if (!c.point) daemon.release();
    std::atomic<bool> allSubmitted{false};
    std::atomic<int> batches{0}, stepsAfterSecondBatch{0};
    // The first batch holds one exchange and waits for the other four, which then come in
    // one batch; the fault strikes in that second batch, with exchanges taken and not yet
    // registered.
    Adapter::ExchangeLoop loop(Adapter::ExchangeLoop::defaultLimit, [&](Point p) {
      if (p == Point::taken) {
        const int batch = ++batches;
        if (batch == 1)
          for (int i = 0; i < 500 && !allSubmitted; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (batch == 2 && c.point == Point::taken) throw std::runtime_error("injected");
      }
      if (p == Point::stepped && batches == 2 && ++stepsAfterSecondBatch == 2 &&
          c.point == Point::stepped)
        throw std::runtime_error("injected");
    });
    std::vector<CountedExchange> exchanges(5);
    ASSERT_TRUE(exchanges[0].submitTo(loop, !c.point)) << c.where;
    for (int i = 0; i < 500 && batches == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (std::size_t i = 1; i < exchanges.size(); ++i)
      ASSERT_TRUE(exchanges[i].submitTo(loop)) << c.where;
    allSubmitted = true;

    std::size_t thrown = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (loop.outstanding() > 0 && std::chrono::steady_clock::now() < giveUp) {
      thrown += loop.deliverFinished();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(loop.outstanding(), 0u) << c.where;
    EXPECT_EQ(thrown, c.completionsThrown) << c.where;
    std::size_t failed = 0;
    for (const auto& exchange : exchanges) {
      EXPECT_EQ(*exchange.calls, 1) << c.where;
      if (exchange.outcome->diagnostics == "\nLocal socket exchange failed")
        ++failed;
      else
        EXPECT_EQ(exchange.outcome->reply.view(), "replaced") << c.where;
    }
    EXPECT_EQ(failed, c.failed) << c.where;
  }
}

// A listening socket whose accept queue is full and that never accepts: every connect to
// it fails at once with EAGAIN.
class NeverAccepting {
 public:
  NeverAccepting() {
    ::unlink(localframe::kSocketPath);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un address = socketAddress();
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0)
      throw std::runtime_error("cannot listen on the socket path");
    while (true) {
      const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(client);
        break;
      }
      queued_.push_back(client);
    }
  }
  ~NeverAccepting() {
    for (const int fd : queued_) ::close(fd);
    ::close(listener_);
    ::unlink(localframe::kSocketPath);
  }
  NeverAccepting(const NeverAccepting&) = delete;
  NeverAccepting& operator=(const NeverAccepting&) = delete;

  std::size_t queued() const { return queued_.size(); }

 private:
  static sockaddr_un socketAddress() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, localframe::kSocketPath, sizeof address.sun_path - 1);
    return address;
  }

  int listener_ = -1;
  std::vector<int> queued_;
};

// Paused exchanges cost nearly nothing: they try to connect again after pauses that double
// from 1 ms to 100 ms, those whose pause ends together with one try between them, and each
// ends at its bound with its own line. Meanwhile the loop tells the proxy's thread that no
// outcome can come before the next try, so that it need not look every millisecond.
TEST(ExchangeLoop, DaemonThatNeverAcceptsIsTriedAfterPausesThatGrowTo100Ms) {
  const NeverAccepting daemon;
  ASSERT_GE(daemon.queued(), 1u);
  std::atomic<std::size_t> retries{0};
  Adapter::ExchangeLoop loop(Adapter::ExchangeLoop::defaultLimit,
                             [&](Adapter::ExchangeLoop::Point p) {
                               if (p == Adapter::ExchangeLoop::Point::retrying) ++retries;
                             });
  std::vector<LoopExchange> exchanges(40);
  for (auto& exchange : exchanges)
    ASSERT_TRUE(exchange.submitTo(loop, "frame", std::chrono::milliseconds(1000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto quiet = loop.quietUntil();
  ASSERT_TRUE(quiet.has_value()) << "every exchange is paused";
  EXPECT_LE(*quiet - Adapter::ExchangeLoop::Clock::now(), std::chrono::milliseconds(100));
  ASSERT_TRUE(deliverUntil(loop, [&] { return loop.outstanding() == 0; }));

  for (const auto& exchange : exchanges) {
    ASSERT_TRUE(exchange.done());
    EXPECT_EQ((*exchange.outcome)->reply.view(), "");
    EXPECT_EQ((*exchange.outcome)->diagnostics,
              "\nLocal socket exchange timed out: the daemon did not accept");
  }
  // 1 + 2 + ... + 64 ms in 7 tries, then one every 100 ms: 16 in the second for each
  // exchange at most (one try every millisecond would be a thousand).
  EXPECT_LE(retries.load(), exchanges.size() * 20);
  EXPECT_GE(retries.load(), 5u) << "a daemon that accepts again would be found late";
  EXPECT_FALSE(loop.quietUntil().has_value());
}

}  // namespace
}  // namespace fakeecap
