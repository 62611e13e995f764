// The supervisor's rules under manual time: every wake-up happens exactly when due, so
// the schedules read in whole seconds.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "logging/logging.hpp"
#include "support/log_capture.hpp"

namespace supervisortest {
namespace {

using ha::Instances;
using namespace std::chrono_literals;

// All share the cookie name LB and differ in value, so a test can tell from the value which
// resolution or verification a cookie came from.
const https::Cookie a1{"LB", "a1"}, a2{"LB", "a2"}, a3{"LB", "a3"}, b1{"LB", "b1"}, b2{"LB", "b2"};

class Supervisor : public testing::Test {
 protected:
  // The tests search the captured log for [INFO] lines, which a stricter level would suppress.
  void SetUp() override { logging::SetLoggingLevel("INFO"); }

  // Records what the supervisor tells about the service's instances, one text per report.
  std::function<void(const supervisor::InstancesKnown&)> recordLearned() {
    // The callback writes into the fixture, which outlives the harness that each test body
    // creates. A resolution with A and B is recorded as "A,B", a failed one as "failed: " and its
    // message, so a single list shows the order of both kinds.
    return [this](const supervisor::InstancesKnown& known) {
      if (!known) {
        learned.push_back("failed: " + known.error().message);
        return;
      }
      std::string ids;
      for (const std::string& id : *known) ids += (ids.empty() ? "" : ",") + id;
      learned.push_back(ids);
    };
  }

  std::vector<std::string> learned;
};

TEST_F(Supervisor, UnreachableServerIsGivenUpAfterElevenAttemptsAndEndsTheProcess) {
  Harness harness;
  // A single refused outcome repeats for every attempt, so this server never accepts.
  auto factory = std::make_shared<FakeFactory>(harness.clock(), std::map<std::string, std::deque<Outcome>>{
                                                                    {"1", {Outcome::refused}}});
  support::LogCapture log;
  harness.Connect({.Resolver = nullptr, .CookieRefreshInterval = 0s, .Factory = factory});
  harness.RunUntil(1000s);

  // All retries run on one connection object; the factory is asked just once.
  ASSERT_EQ(factory->All().size(), 1u);
  auto conn = factory->Latest("1");
  // The waits double from 2 to 32 s and then stay at 60: 2, 4, 8, 16, 32 and five times 60 make
  // 362. Ten waits lie between eleven attempts.
  EXPECT_EQ(conn->AttemptTimes(), (std::vector<long>{0, 2, 6, 14, 30, 62, 122, 182, 242, 302, 362}));
  EXPECT_EQ(conn->Fails(), 1);
  EXPECT_EQ(harness.Fatals(), std::vector<std::string>{"All client connections disconnected from Olvane server"});
  // The end comes in the same second as the last refusal, without another wait.
  EXPECT_EQ(harness.FatalTimes(), std::vector<long>{362});
  const std::string text = log.text();
  EXPECT_NE(text.find("[INFO] Waiting 2 sec before reconnect attempt 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] Waiting 60 sec before reconnect attempt 10\n"), std::string::npos);
  EXPECT_EQ(text.find("reconnect attempt 11"), std::string::npos);
  EXPECT_NE(text.find("[ERROR] Connection to Olvane server '1' has permanently failed after 10 retries\n"),
            std::string::npos);
}

TEST_F(Supervisor, DroppedConnectionComesBackAfterTwoSecondsWithItsCountRestarted) {
  Harness harness;
  // The outcomes are used up in order: refused at 0 and 2, established at 6, then, after the drop,
  // refused at 52 and established at 56.
  auto factory = std::make_shared<FakeFactory>(
      harness.clock(), std::map<std::string, std::deque<Outcome>>{
                           {"1", {Outcome::refused, Outcome::refused, Outcome::established, Outcome::refused,
                                  Outcome::established}}});
  harness.Connect({.Resolver = nullptr, .CookieRefreshInterval = 0s, .Factory = factory, .Learned = recordLearned()});
  // RunUntil leaves time standing at 50, so the drop below happens at exactly that second.
  harness.RunUntil(50s);
  // Without a resolver the one instance is known from the start, whether it connects or not.
  EXPECT_EQ(learned, std::vector<std::string>{"1"});
  auto conn = factory->Latest("1");
  EXPECT_EQ(conn->AttemptTimes(), (std::vector<long>{0, 2, 6}));

  // Drop only queues the end of Run; the supervisor notices it when the next RunUntil polls.
  conn->Drop();
  // Back after 2 s as the first failure, then 4 s as the second: the two earlier failures
  // no longer count. A connection that stays up is never touched again.
  harness.RunUntil(100000s);
  EXPECT_EQ(conn->AttemptTimes(), (std::vector<long>{0, 2, 6, 52, 56}));
  EXPECT_TRUE(conn->Connected());
  EXPECT_EQ(conn->Fails(), 0);
  EXPECT_TRUE(harness.Fatals().empty());
}

TEST_F(Supervisor, InstancesFollowTheResolutions) {
  Harness harness;
  auto factory = std::make_shared<FakeFactory>(harness.clock());
  // With a refresh interval of 300 s these four answers belong to the passes at 0, 300, 600 and
  // 900 s. The second lacks A and renews B's cookie, the third fails, and the fourth brings A back
  // and adds C without a cookie.
  auto resolver = std::make_shared<FakeResolver>(
      harness.clock(), std::deque<common::Result<Instances>>{
                           Instances{{"A", a1}, {"B", b1}},
                           Instances{{"B", b2}},
                           common::fail("Get \"https://lb/status\": connection refused"),
                           Instances{{"A", a3}, {"B", b2}, {"C", std::nullopt}},
                       });
  support::LogCapture log;
  harness.Connect({.Resolver = resolver, .CookieRefreshInterval = 300s, .Factory = factory, .Learned = recordLearned()});

  // One second short of the second pass, so the first answer still holds.
  harness.RunUntil(299s);
  auto firstA = factory->Latest("A"), b = factory->Latest("B");
  ASSERT_TRUE(firstA && b);
  EXPECT_EQ(firstA->Attempts().at(0).cookie, a1);
  EXPECT_EQ(b->Attempts().at(0).cookie, b1);
  EXPECT_TRUE(firstA->Connected() && b->Connected());

  harness.RunUntil(599s);  // A is gone; B keeps its connection and takes the fresh cookie
  EXPECT_NE(log.text().find("[INFO] Deleting connection 'A'\n"), std::string::npos) << log.text();
  // Removing an instance goes through Fail, which also ends its live connection.
  EXPECT_EQ(firstA->Fails(), 1);
  EXPECT_FALSE(firstA->Connected());
  // The single attempt at 0 shows that the new cookie was set on the running connection without a
  // reconnect.
  EXPECT_EQ(b->AttemptTimes(), std::vector<long>{0});
  EXPECT_EQ(b->GetSessionCookie(), b2);

  harness.RunUntil(899s);  // a failed resolution changes nothing
  EXPECT_EQ(factory->All().size(), 2u);
  EXPECT_TRUE(b->Connected());
  EXPECT_EQ(b->GetSessionCookie(), b2);

  harness.RunUntil(1000s);  // A comes back as a new connection; the old one stays ended
  EXPECT_EQ(resolver->ResolveTimes(), (std::vector<long>{0, 300, 600, 900}));
  ASSERT_EQ(factory->Of("A").size(), 2u);
  EXPECT_EQ(factory->Latest("A")->Attempts().at(0).at, 900);
  EXPECT_EQ(factory->Latest("A")->Attempts().at(0).cookie, a3);
  EXPECT_EQ(factory->Latest("C")->Attempts().at(0).cookie, std::nullopt);
  // The removed connection is not revived when its id returns; its only attempt remains the one at
  // 0.
  EXPECT_EQ(firstA->AttemptTimes(), std::vector<long>{0});
  EXPECT_EQ(b->AttemptTimes(), std::vector<long>{0});
  // A failed pass is reported as well, and the next report again lists the full set of instances
  // rather than the changes.
  EXPECT_EQ(learned, (std::vector<std::string>{"A,B", "B", "failed: Get \"https://lb/status\": connection refused",
                                               "A,B,C"}));
}

TEST_F(Supervisor, MismatchRemovesTheInstanceAndPullsTheNextResolutionToFiveSeconds) {
  Harness harness;
  auto factory = std::make_shared<FakeFactory>(harness.clock());
  // The one verdict is used up by the first verification; a later one would get its cookie back
  // unchanged.
  auto resolver = std::make_shared<FakeResolver>(
      harness.clock(), std::deque<common::Result<Instances>>{Instances{{"A", a1}}},
      std::map<std::string, std::deque<common::Result<OptionalCookie>>>{{"A", {ha::ErrMismatchingAppID()}}});
  support::LogCapture log;
  harness.Connect({.Resolver = resolver, .CookieRefreshInterval = 300s, .Factory = factory});
  harness.RunUntil(10s);
  auto first = factory->Latest("A");
  first->Drop();

  harness.RunUntil(400s);
  // The drop at 10 is followed by the usual 2 s wait, and the verification takes place when that
  // wait ends, before any new attempt.
  EXPECT_EQ(resolver->VerifyTimes("A"), std::vector<long>{12});
  EXPECT_NE(log.text().find("[ERROR] Connection 'A' could not be verified: mismatching appID\n"), std::string::npos)
      << log.text();
  // A mismatch is final for this connection: it is failed and not tried again, and the instance
  // returns only through a new resolution.
  EXPECT_EQ(first->Fails(), 1);
  EXPECT_EQ(first->AttemptTimes(), std::vector<long>{0});
  // Re-resolved 5 s after the mismatch; the period counts from that pass.
  EXPECT_EQ(resolver->ResolveTimes(), (std::vector<long>{0, 17, 317}));
  ASSERT_EQ(factory->Of("A").size(), 2u);
  // The pass at 17 lists A again, so the factory creates a second connection, which starts in the
  // same second.
  EXPECT_EQ(factory->Latest("A")->Attempts().at(0).at, 17);
}

TEST_F(Supervisor, FailedVerificationBacksOffAndRenewedCookieIsUsed) {
  Harness harness;
  auto factory = std::make_shared<FakeFactory>(harness.clock());
  // The first verification fails with an ordinary error and the second one succeeds with a renewed
  // cookie.
  auto resolver = std::make_shared<FakeResolver>(
      harness.clock(), std::deque<common::Result<Instances>>{Instances{{"A", a1}}},
      std::map<std::string, std::deque<common::Result<OptionalCookie>>>{
          {"A", {common::fail("Request failed with status 503 Service Unavailable"), OptionalCookie(a2)}}});
  support::LogCapture log;
  harness.Connect({.Resolver = resolver, .CookieRefreshInterval = 300s, .Factory = factory});
  harness.RunUntil(10s);
  auto conn = factory->Latest("A");
  conn->Drop();

  harness.RunUntil(100s);
  EXPECT_NE(log.text().find("[ERROR] Failed to verify connection 'A': Request failed with status 503 Service "
                            "Unavailable\n"),
            std::string::npos)
      << log.text();
  // A failed verification counts like a failed attempt: the wait after the drop at 10 is 2 s, the
  // next one 4 s, which gives 12 and 16.
  EXPECT_EQ(resolver->VerifyTimes("A"), (std::vector<long>{12, 16}));
  // The failed verification at 12 led to no connection attempt, so there are just the first one
  // and the one at 16, which follows its verification at once and carries the new cookie.
  ASSERT_EQ(conn->Attempts().size(), 2u);
  EXPECT_EQ(conn->Attempts()[1].at, 16);
  EXPECT_EQ(conn->Attempts()[1].cookie, a2);
  // Unlike a mismatch, an ordinary failure does not bring the next resolution forward; it stays
  // due at 300, beyond this run.
  EXPECT_EQ(resolver->ResolveTimes(), std::vector<long>{0});
  // The instance also keeps its connection object, as a retry needs no new one from the factory.
  EXPECT_EQ(factory->All().size(), 1u);
}

}  // namespace
}  // namespace supervisortest
