// The transaction's contract with the host: which calls it accepts in which state, which
// host calls it makes, and what it does to the headers. No daemon listens here, so body
// exchanges fail to connect and leave the body as it is.

#include <gtest/gtest.h>
#include <libecap/common/errors.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <chrono>
#include <string>
#include <thread>

#include "fake_host.hpp"

namespace fakeecap {
namespace {

using Calls = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;
const std::string uri = "http://app.example/login";
// A declared body too long for the daemon: handed to the host at once and streamed.
const Headers streamed = {{"Content-Length", "20000"}};

// The condition text of the libecap exception the call raises, or "" if none. libecap
// puts the location first: "ecap_relay:" and the line.
std::string brokenCondition(const std::function<void()>& call) {
  try {
    call();
  } catch (const libecap::TextException& e) {
    EXPECT_EQ(e.message.rfind("ecap_relay:", 0), 0u) << e.message;
    const auto end = e.message.find(": ");
    return end == std::string::npos ? e.message : e.message.substr(end + 2);
  }
  return "";
}

TEST(RelayService, IsRegisteredWhenTheModuleLoads) {
  const auto service = relayService();
  EXPECT_EQ(service->uri(), "ecap://olvane.com/ecap/services/olvane");
  std::ostringstream description;
  service->describe(description);
  EXPECT_EQ(description.str(), "A modifying adapter from ECAP Relay v1.0");
  EXPECT_TRUE(service->wantsUrl(""));
}

TEST(RelayXaction, RequestWithoutBodyIsHandedOverAsTheLastHostCall) {
  auto host = requestXaction(uri, {{"User-Agent", "Mozilla/5.0 Session=s-1"}}, false);
  host->adapter->start();

  EXPECT_EQ(host->calls, Calls{"useAdapted"});
  EXPECT_EQ(host->adaptedHeaders().all("User-Agent"), Calls{"Mozilla/5.0 "});
  EXPECT_EQ(host->adaptedHeaders().all("X-Ecap"), Calls{hostUri});
  EXPECT_EQ(host->virginMsg->headers.all("User-Agent"), Calls{"Mozilla/5.0 Session=s-1"});

  host->adapter.reset();
  EXPECT_EQ(host->calls, Calls{"useAdapted"});  // no adaptationAborted
}

TEST(RelayXaction, EditsOnlyUserAgentAndXEcapUpstream) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> received;
    Calls userAgents;
  };
  const Case cases[] = {
      {{{"User-Agent", "Mozilla/5.0 Session=s-1"}}, {"Mozilla/5.0 "}},
      {{{"User-Agent", "Mozilla/5.0"}}, {"Mozilla/5.0"}},
      {{{"User-Agent", "Session=s-1"}}, {""}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto received = c.received;
    received.emplace_back("Content-Length", "20000");
    auto host = requestXaction(uri, received, true);
    host->adapter->start();
    const FakeHeader& adapted = host->adaptedHeaders();
    EXPECT_EQ(adapted.all("User-Agent"), c.userAgents);
    EXPECT_EQ(adapted.all("X-Ecap"), Calls{hostUri});
    EXPECT_EQ(adapted.all("Content-Length"), Calls{"20000"});
    EXPECT_EQ(adapted.fields.size(), c.userAgents.size() + 2);
  }
}

TEST(RelayXaction, BodyBeforeAbMakeIsAnnouncedByAbMake) {
  auto host = requestXaction(uri, streamed, true);
  host->abMakeOnUseAdapted = false;
  host->adapter->start();
  EXPECT_EQ(host->calls, (Calls{"vbMake", "useAdapted"}));

  host->deliver("abc");
  EXPECT_EQ(host->count("noteAbContentAvailable"), 0);
  EXPECT_EQ(host->pending, "");  // taken from the host at once

  host->adapter->abMake();
  EXPECT_EQ(host->count("noteAbContentAvailable"), 1);
  EXPECT_EQ(host->pull(), "abc");
}

TEST(RelayXaction, BodyAfterAbMakeFlowsUntilTheVirginBodyEnds) {
  auto host = requestXaction(uri, streamed, true);
  host->adapter->start();

  host->deliver("abc");
  EXPECT_EQ(host->count("noteAbContentAvailable"), 1);
  EXPECT_EQ(host->pull(), "abc");
  host->deliver("def");
  EXPECT_EQ(host->pull(), "def");

  host->adapter->noteVbContentDone(true);
  EXPECT_EQ(host->count("vbStopMaking"), 1);
  EXPECT_EQ(host->count("noteAbContentDone(true)"), 1);
  EXPECT_EQ(host->pull(), "");
  EXPECT_EQ(host->pulled, "abcdef");
}

// The host announces the end of the adapted body and only then drains what its body pipe
// could not take before; those bytes must still reach it.
TEST(RelayXaction, BytesLeftWhenTheVirginBodyEndsAreStillHandedOut) {
  auto host = requestXaction(uri, {}, true);
  host->adapter->start();
  host->deliver(std::string(20000, 'x'));
  host->adapter->noteVbContentDone(true);

  EXPECT_EQ(host->pull(), std::string(20000, 'x'));
  EXPECT_EQ(host->pull(), "");
}

// A body that may be small is held back: nothing goes to the host until it is complete
// (here no daemon listens, so the exchange fails and the body goes on as it came).
TEST(RelayXaction, SmallBodyIsHandedOverOnlyOnceComplete) {
  for (const Headers& headers : {Headers{{"Content-Length", "6"}}, Headers{}}) {
    auto host = requestXaction(uri, headers, true);
    host->adapter->start();
    host->deliver("abc");
    host->deliver("def");
    EXPECT_EQ(host->calls, (Calls{"vbMake", "vbContent", "vbContentShift", "vbContent",
                                  "vbContentShift"}));

    testing::internal::CaptureStderr();
    host->adapter->noteVbContentDone(true);
    ASSERT_TRUE(runEventLoopUntil([&] { return host->count("useAdapted") == 1; }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nConnection to local socket failed");
    EXPECT_EQ(host->count("noteAbContentDone(true)"), 1);
    EXPECT_EQ(host->pull(), "abcdef");
  }
}

// Once the collected body outgrows what the daemon takes, it streams: what was collected
// first, then the rest as it comes, nothing lost or reordered.
TEST(RelayXaction, BodyOutgrowingTheWindowStreamsFromThen) {
  auto host = requestXaction(uri, {{"Transfer-Encoding", "chunked"}}, true);
  host->pullOnAvailable = true;
  host->adapter->start();
  host->deliver(std::string(16383, 'a'));
  EXPECT_EQ(host->count("useAdapted"), 0);
  host->deliver("b");
  EXPECT_EQ(host->count("useAdapted"), 1);
  host->deliver("cd");
  host->adapter->noteVbContentDone(true);

  EXPECT_EQ(host->pulled, std::string(16383, 'a') + "bcd");
  EXPECT_EQ(host->count("noteAbContentDone(true)"), 1);
}

// A client that goes away while its body is held back ends the adaptation: nothing has
// gone upstream, and no request with its body cut short ever does.
TEST(RelayXaction, ClientGoneWhileTheBodyIsHeldBackAbortsTheAdaptation) {
  for (const Headers& headers : {Headers{{"Content-Length", "60"}},
                                 Headers{{"Transfer-Encoding", "chunked"}}}) {
    auto host = requestXaction(uri, headers, true);
    host->adapter->start();
    host->deliver("user=al");
    testing::internal::CaptureStderr();
    host->adapter->noteVbContentDone(false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(host->calls, (Calls{"vbMake", "vbContent", "vbContentShift", "vbContent",
                                  "vbStopMaking", "adaptationAborted"}));
    host->adapter.reset();
    EXPECT_EQ(host->count("adaptationAborted"), 1);
  }
}

// A small body that has not ended within the exchange bound is no form posted whole: it
// goes on unchanged when the bound is up, and the rest streams as it comes.
TEST(RelayXaction, BodyHeldBeyondTheBoundGoesOnUnchangedAndStreams) {
  const ExchangeBound bound("100");
  auto host = requestXaction(uri, {{"Transfer-Encoding", "chunked"}}, true);
  host->pullOnAvailable = true;
  host->adapter->start();
  host->deliver("user=al");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(runEventLoopUntil([&] { return host->count("useAdapted") == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  EXPECT_EQ(host->pulled, "user=al");

  host->deliver("ice&pass");
  EXPECT_EQ(host->pulled, "user=alice&pass");
  testing::internal::CaptureStderr();
  host->adapter->noteVbContentDone(true);
  EXPECT_EQ(host->count("noteAbContentDone(true)"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no exchange was tried
}

// Each hold ends at its own time, and the hold of a transaction the host let go is gone
// from the service's deadlines with it.
TEST(RelayXaction, HoldsEndEachAtTheirOwnTime) {
  const ExchangeBound bound("150");
  auto first = requestXaction(uri, {{"Transfer-Encoding", "chunked"}}, true);
  first->adapter->start();
  first->deliver("a");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = requestXaction(uri, {{"Transfer-Encoding", "chunked"}}, true);
  second->adapter->start();
  second->deliver("b");
  auto ended = requestXaction(uri, {{"Transfer-Encoding", "chunked"}}, true);
  ended->adapter->start();
  ended->deliver("c");
  ended.reset();

  ASSERT_TRUE(runEventLoopUntil([&] { return first->count("useAdapted") == 1; }));
  EXPECT_EQ(second->count("useAdapted"), 0);
  ASSERT_TRUE(runEventLoopUntil([&] { return second->count("useAdapted") == 1; }));
}

TEST(RelayXaction, ShiftPastTheEndEmptiesTheBuffer) {
  auto host = requestXaction(uri, streamed, true);
  host->adapter->start();
  host->deliver("abc");

  host->adapter->abContentShift(100);
  EXPECT_EQ(host->adapter->abContent(0, libecap::nsize).size, 0u);
  EXPECT_THROW(host->adapter->abContent(5, 1), std::out_of_range);
}

TEST(RelayXaction, BrokenPreconditionsRaiseTheirCondition) {
  struct Case {
    const char* what;
    bool withBody;
    std::function<void(FakeHostXaction&)> calls;
    std::string condition;
  };
  const Case cases[] = {
      {"second abMake", true, [](FakeHostXaction& h) { h.adapter->abMake(); },
       "sendingAb == opUndecided"},
      {"abDiscard after abMake", true, [](FakeHostXaction& h) { h.adapter->abDiscard(); },
       "sendingAb == opUndecided"},
      {"virgin body without a body", false,
       [](FakeHostXaction& h) { h.adapter->noteVbContentAvailable(); }, "receivingVb == opOn"},
      {"more body without a body", false, [](FakeHostXaction& h) { h.adapter->abMakeMore(); },
       "receivingVb == opOn"},
      {"body end without a body", false,
       [](FakeHostXaction& h) { h.adapter->noteVbContentDone(true); }, "receivingVb == opOn"},
      {"abMake without a body", false, [](FakeHostXaction& h) { h.adapter->abMake(); },
       "sendingAb == opUndecided"},
      {"start after the last host call", false, [](FakeHostXaction& h) { h.adapter->start(); },
       "hostx"},
  };
  for (const auto& c : cases) {
    auto host = requestXaction(uri, streamed, c.withBody);
    host->adapter->start();
    EXPECT_EQ(brokenCondition([&] { c.calls(*host); }), c.condition) << c.what;
  }
}

TEST(RelayXaction, AdaptedBodyIsNotOfferedBeforeAbMake) {
  auto host = requestXaction(uri, {}, true);
  host->abMakeOnUseAdapted = false;
  host->adapter->start();
  EXPECT_EQ(brokenCondition([&] { host->adapter->abContent(0, 1); }),
            "sendingAb == opOn || sendingAb == opComplete");
}

TEST(RelayXaction, DestructionAbortsOnlyWhileTheHostMayStillBeCalled) {
  auto running = requestXaction(uri, {}, true);
  running->adapter->start();
  running->adapter.reset();
  EXPECT_EQ(running->count("adaptationAborted"), 1);

  auto stopped = requestXaction(uri, {}, true);
  stopped->adapter->start();
  stopped->adapter->stop();
  const auto before = stopped->calls;
  stopped->adapter.reset();
  EXPECT_EQ(stopped->calls, before);
}

TEST(RelayXaction, ResponsesPassThroughUntouched) {
  libecap::shared_ptr<FakeMessage> response(new FakeMessage(std::nullopt, true));
  response->headers.set("User-Agent", "Mozilla/5.0 Session=s-1");
  FakeHostXaction host(response);
  host.attach();
  host.adapter->start();
  EXPECT_EQ(host.calls, Calls{"useVirgin"});
  host.adapter.reset();
  EXPECT_EQ(host.calls, Calls{"useVirgin"});
}

}  // namespace
}  // namespace fakeecap
