// The one place that learns how exchanges end: each decision, resolve and frame fault is
// counted under its outcome, and exactly the logins that reached the password step are
// audited, with the outcome their resolve had.

#include "exchange_report.hpp"

#include <gtest/gtest.h>

#include <future>

#include "audit/format.hpp"

namespace icapd {
namespace {

using namespace std::chrono_literals;

// The second value must never reach the audit lines. The URL's query must not either: the test
// expects path=/login followed directly by the instance.
evaluation::Login login() {
  return {"c0ffee-42", "PH7q2x", nullptr, nullptr, "https://portal.example/login?x=1", "https://portal.example/",
          "1"};
}

// The kind is what sets this error apart. Its message starts like that of an ordinary resolve
// failure, yet it must be counted and audited as timed out.
common::Error timedOut() {
  common::Error error{"Error resolving credentials: no reply within 10s"};
  error.kind = control::resolveTimedOut();
  return error;
}

TEST(ExchangeReport, CountsEveryOutcomeAndAuditsThePasswordStep) {
  using evaluation::Verdict;
  // The trail's callback may run on another thread, so the events are guarded by a mutex and the
  // promise signals the fourth. All three are declared before the trail, which refers to them, and
  // are therefore destroyed after it.
  std::mutex m;
  std::vector<std::string> events;
  std::promise<void> fourEvents;
  audit::Trail trail(audit::writePlain,
                     [&](std::span<const std::string> lines) -> common::Result<void> {
                       std::lock_guard lock(m);
                       events.insert(events.end(), lines.begin(), lines.end());
                       if (events.size() == 4) fourEvents.set_value();
                       return {};
                     },
                     [](std::uint64_t) {});
  ExchangeMetrics metrics;
  ExchangeReport report(metrics, &trail, "proxy1");

  // These verdicts carry no login: they are counted, but return nothing to resolve and add no
  // audit event.
  for (Verdict verdict : {Verdict::noSession, Verdict::unknownSession, Verdict::noMatchingService,
                          Verdict::noPlaceholder})
    EXPECT_FALSE(report.decided({verdict}));
  // A login without a connection cannot be resolved, so nothing is returned, but it did reach the
  // password step and is audited at once.
  EXPECT_FALSE(report.decided({Verdict::noConnection, login()}));
  // A login that can go on is handed back to the caller. Its audit event comes only with the call
  // to resolved, when the outcome is known.
  const auto toResolve = report.decided({Verdict::login, login()});
  ASSERT_TRUE(toResolve);
  EXPECT_EQ(toResolve->sessionID, "c0ffee-42");

  report.resolved(login(), secret::Bytes("user=u&password=real"), 2ms);
  report.resolved(login(), common::fail("Error resolving credentials: unknown placeholder"), 3ms);
  report.resolved(login(), timedOut(), 10s);
  report.finished(FrameFault::malformed, 1us);
  report.finished(FrameFault::bodyTooLarge, 1us);
  // An exchange without a fault adds to the latency but leaves the counters checked below at 1.
  report.finished(std::nullopt, 1us);

  for (ExchangeOutcome counted :
       {ExchangeOutcome::noSession, ExchangeOutcome::unknownSession, ExchangeOutcome::noMatchingService,
        ExchangeOutcome::noPlaceholder, ExchangeOutcome::noConnection, ExchangeOutcome::substituted,
        ExchangeOutcome::resolveFailed, ExchangeOutcome::timedOut, ExchangeOutcome::malformedFrame,
        ExchangeOutcome::bodyTooLarge})
    EXPECT_EQ(metrics[counted].value(), 1u) << outcomeLabel(counted);
  // Failed and timed out resolves are measured too, so all three calls are in the last bucket.
  EXPECT_EQ(metrics.resolveLatency.snapshot().cumulative.back(), 3u);
  EXPECT_EQ(metrics.exchangeLatency.snapshot().cumulative.back(), 3u);

  // The wait comes before the lock: holding the mutex here would block the callback, and the
  // fourth event could never arrive.
  ASSERT_EQ(fourEvents.get_future().wait_for(5s), std::future_status::ready);
  std::lock_guard lock(m);
  const char* outcomes[] = {"outcome=no-connection", "outcome=substituted",
                            "outcome=resolve-failed reason=\"Error resolving credentials: unknown placeholder\"",
                            "outcome=timed-out reason=\"Error resolving credentials: no reply within 10s\""};
  // The events are expected in the order of the calls: first the login without a connection, then
  // the three resolves.
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_NE(events[i].find(outcomes[i]), std::string::npos) << events[i];
    EXPECT_NE(events[i].find("host=proxy1 session=c0ffee-42 service=https://portal.example/ scheme=https "
                             "urlhost=portal.example path=/login instance=1 "),
              std::string::npos)
        << events[i];
    EXPECT_EQ(events[i].find("PH7q2x"), std::string::npos) << events[i];
  }
}

}  // namespace
}  // namespace icapd
