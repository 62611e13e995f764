// How a request body meets the daemon: collected whole before anything goes upstream and
// sent in one frame, or passed on untouched when it may not be small; the exchange never
// holds up Squid, ends at its bound, and outlives a client that went away.

#include <future>
#include <string>
#include <vector>

#include "squid_relay_fixture.hpp"

namespace squid_e2e {
namespace {

// In a body, makes the stub hold back its reply.
const std::string holdMark = "HOLD-THIS-REPLY";

// A body of exactly `size` bytes that ends with the marker, so that only the whole body
// can be substituted; the filler changes along the body, so a piece out of place shows.
std::string bodyEndingInMarker(std::size_t size) {
  const std::string tail = "&password=" + marker;
  std::string body = "data=";
  while (body.size() + tail.size() < size) body += static_cast<char>('a' + body.size() / 7 % 26);
  return body + tail;
}

bool ready(const std::future<std::optional<HttpReply>>& reply) {
  return reply.wait_for(0s) == std::future_status::ready;
}

// The body the origin received, checked against the Content-Length it received with it.
std::string originBody(const std::optional<HttpReply>& reply) {
  if (!reply) return "(no response)";
  const Upstream upstream = parseEcho(reply->body);
  if (const auto length = upstream.header("Content-Length");
      length && *length != std::to_string(upstream.body.size()))
    return "(Content-Length " + *length + " for " + std::to_string(upstream.body.size()) +
           " bytes)";
  return upstream.body;
}

// Each substitution lengthens the body while upstream connections are kept for later
// requests, so a Content-Length out of step with the body would leave bytes on a connection
// (or cut them short) and garble the next request on it.
TEST_F(SquidRelay, SubstitutionsInARowKeepUpstreamConnectionsInStep) {
  StubDaemon daemon(root_.socketPath());
  int reused = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    const std::string login = "username=user" + std::to_string(i) + "&password=" + marker +
                              "&remember=" + std::string(i % 7, 'x');
    // Every fourth login arrives in two writes.
    const std::size_t writes = i % 4 == 3 ? 2 : 1;
    const auto sent = sendRaw(squidPort_, request("POST", "/login", login).inPieces(writes), 50ms);
    EXPECT_EQ(originBody(sent), substituted(login));

    const std::string comment = "comment=round-" + std::to_string(i);
    const RawRequest next =
        i % 2 == 0 ? request("GET", "/page") : request("POST", "/comment", comment);
    const auto other = sendRaw(squidPort_, next.inPieces());
    EXPECT_EQ(originBody(other), i % 2 == 0 ? "" : comment);

    for (const auto* reply : {&sent, &other}) {
      const auto nth = *reply ? (*reply)->header("x-origin-connection-request") : std::nullopt;
      if (std::stoi(nth.value_or("0")) > 1) ++reused;
    }
  }
  EXPECT_GT(reused, 0) << "Squid opened a new upstream connection for every request";
  EXPECT_EQ(daemon.requests().size(), 60u);  // every POST, none of the GETs
  EXPECT_EQ(originStrays(), "");
}

TEST_F(SquidRelay, LoginWrittenInThreePiecesReachesTheDaemonAsOneFrame) {
  StubDaemon daemon(root_.socketPath());
  const std::string login =
      R"({"username":"alice","password":")" + marker + R"(","remember":true,"lang":"fr"})";

  const RawRequest post = request("POST", "/api/login", login, "application/json");

  const auto reply = sendRaw(squidPort_, post.inPieces(3), 200ms);

  EXPECT_EQ(originBody(reply), substituted(login));
  const auto frames = daemon.requests();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].body, login);
  EXPECT_EQ(frames[0].headers.at("Content-Type"), "application/json");
}

// A body is the daemon's when it turns out to be 1 to 16383 bytes long: then it goes there
// whole, in one frame; longer, it goes upstream untouched with no frame at all. With a
// Content-Length the module knows at once; a chunked body it finds out as it arrives.
TEST_F(SquidRelay, OnlyBodiesWithinTheWindowReachTheDaemonWholeAndOnce) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t pieces;
    std::size_t chunkSize;  // 0: with a Content-Length
    bool forTheDaemon;
  };
  const std::vector<Case> cases = {
      {"largest-in-one-write", 16383, 1, 0, true},
      {"largest-in-pieces", 16383, 4, 0, true},
      {"too-large-in-one-write", 16384, 1, 0, false},
      {"too-large-in-pieces", 16384, 4, 0, false},
      {"chunked-within", 5000, 5, 1000, true},
      {"chunked-growing-past", 20000, 5, 4000, false},
  };
  StubDaemon daemon(root_.socketPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/upload/" + c.name;
    const std::string body = bodyEndingInMarker(c.size);

    const RawRequest post = request("POST", path, body, formType, c.chunkSize);

    const auto reply = sendRaw(squidPort_, post.inPieces(c.pieces), 100ms);

    const auto frames = daemon.requestsFor(originUrl(path));
    const std::string received = originBody(reply);
    if (c.forTheDaemon) {
      EXPECT_TRUE(received == substituted(body)) << received.substr(0, 200);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(frames[0].body == body) << "frame body of " << frames[0].body.size() << " bytes";
    } else {
      EXPECT_TRUE(received == body) << received.substr(0, 200);
      EXPECT_EQ(frames.size(), 0u);
    }
  }
}

// A slow daemon answer holds up only its own request.
TEST_F(SquidRelay, HeldExchangeDoesNotDelayOtherRequests) {
  StubDaemon daemon(root_.socketPath(), Hold{holdMark, 3s});
  const std::string heldLogin = loginForm + "&note=" + holdMark;
  auto held = std::async(std::launch::async, [&] {
    return sendRaw(squidPort_, request("POST", "/login", heldLogin).inPieces(), 0ms, 10s);
  });
  ASSERT_TRUE(daemon.waitForHeld(1, 5s));

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    if (i % 2 == 0) {
      EXPECT_EQ(originBody(sendRaw(squidPort_, request("GET", "/page").inPieces())), "");
    } else {
      const std::string login = "username=user" + std::to_string(i) + "&password=" + marker;
      EXPECT_EQ(originBody(sendRaw(squidPort_, request("POST", "/login", login).inPieces())),
                substituted(login));
    }
  }
  EXPECT_EQ(daemon.held(), 1u) << "the other requests waited for the held reply";
  EXPECT_FALSE(ready(held));

  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(originBody(held.get()), substituted(heldLogin));
}

// Squid with a short bound on each exchange.
class SquidRelayShortBound : public SquidRelay {
 protected:
  std::string serviceOptions() const override { return "exchange_timeout_ms=1500"; }
};

TEST_F(SquidRelayShortBound, UnansweredExchangeEndsAtTheConfiguredBound) {
  StubDaemon daemon(root_.socketPath(), Hold{holdMark, 60s, false});
  const std::string heldLogin = loginForm + "&note=" + holdMark;
  // Well short of the default bound of 11 s, so only the configured one lets it through.
  auto held = std::async(std::launch::async, [&] {
    return sendRaw(squidPort_, request("POST", "/login", heldLogin).inPieces(), 0ms, 6s);
  });
  ASSERT_TRUE(daemon.waitForHeld(1, 5s));

  EXPECT_EQ(originBody(sendRaw(squidPort_, request("GET", "/page").inPieces())), "");
  EXPECT_FALSE(ready(held)) << "the held request ended before a request sent after it";

  ASSERT_EQ(held.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(originBody(held.get()), heldLogin);
  EXPECT_TRUE(squid_->waitForErr("\nLocal socket exchange timed out", 5s)) << squid_->err();
  EXPECT_EQ(daemon.requests().size(), 1u);
}

// Clients that go away while their exchanges are held: the replies come back for
// transactions that no longer exist and must be dropped.
TEST_F(SquidRelay, ClientHangingUpDuringItsExchangeLeavesSquidServing) {
  StubDaemon daemon(root_.socketPath(), Hold{holdMark, 10s});
  const std::string heldLogin = loginForm + "&note=" + holdMark;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (std::size_t i = 1; i <= 3; ++i) {
    clients.push_back(std::make_unique<HttpClient>(squidPort_));
    ASSERT_TRUE(clients.back()->send(request("POST", "/login", heldLogin).inPieces().front()));
    ASSERT_TRUE(daemon.waitForHeld(i, 5s));
  }
  for (auto& client : clients) client->hangUp();
  // Squid logs each transaction as it ends: aborted, before any reply has come back.
  const auto abortedLogged = [&] {
    const std::string log = support::readFile(runDir_ / "access.log");
    std::size_t count = 0;
    for (auto at = log.find("_ABORTED"); at != std::string::npos; at = log.find("_ABORTED", at + 1))
      ++count;
    return count;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 5s;
       abortedLogged() < 3 && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(abortedLogged(), 3u) << support::readFile(runDir_ / "access.log");
  EXPECT_EQ(daemon.held(), 3u);

  daemon.release();
  ASSERT_TRUE(daemon.waitUntilNoneHeld(5s));

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(originBody(sendRaw(squidPort_, request("GET", "/page").inPieces())), "");
    EXPECT_EQ(originBody(sendRaw(squidPort_, request("POST", "/login", loginForm).inPieces())),
              substituted(loginForm));
  }
  EXPECT_FALSE(squid_->wait(0ms).has_value()) << "Squid stopped: " << squid_->err();
}

}  // namespace
}  // namespace squid_e2e
