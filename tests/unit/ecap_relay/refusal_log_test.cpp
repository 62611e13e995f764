// The module's refusal lines: one a minute for each cause, each cause in its own words,
// and the count of those left out told with the next line.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "refusal_log.hpp"

namespace {

using Adapter::RefusalLog;
using Cause = RefusalLog::Cause;
using std::chrono::seconds;

TEST(RefusalLog, OneLineAMinutePerCauseWithTheCountLeftOut) {
  const auto t0 = RefusalLog::Clock::time_point{} + std::chrono::hours(1);
  const std::string atLimit = RefusalLog::text(Cause::atLimit);
  const std::string noLoop = RefusalLog::text(Cause::loopUnavailable);
  const auto leftOut = [](int n) {
    return " (" + std::to_string(n) + " more left out in the minute before)";
  };
  struct Step {
    bool flush;
    Cause cause;
    seconds at;
    std::optional<std::string> line;
  };
  const Step steps[] = {
      {false, Cause::atLimit, seconds(0), atLimit},
      {false, Cause::atLimit, seconds(1), std::nullopt},
      {false, Cause::atLimit, seconds(2), std::nullopt},
      {false, Cause::loopUnavailable, seconds(3), noLoop},  // a cause of its own
      {true, Cause::atLimit, seconds(59), std::nullopt},     // the minute is not over
      {false, Cause::atLimit, seconds(61), atLimit + leftOut(2)},
      {false, Cause::atLimit, seconds(62), std::nullopt},
      {false, Cause::loopUnavailable, seconds(63), noLoop},  // none left out
      {true, Cause::atLimit, seconds(100), std::nullopt},
      {true, Cause::atLimit, seconds(122), atLimit + leftOut(1)},  // told once quiet
      {true, Cause::atLimit, seconds(400), std::nullopt},
  };
  RefusalLog log;
  for (const auto& step : steps) {
    const auto line = step.flush ? log.flush(t0 + step.at) : log.note(step.cause, t0 + step.at);
    EXPECT_EQ(line, step.line) << "at " << step.at.count() << " s";
  }
}

TEST(RefusalLog, EachCauseHasItsOwnText) {
  const std::set<std::string> texts = {RefusalLog::text(Cause::atLimit),
                                       RefusalLog::text(Cause::loopUnavailable),
                                       RefusalLog::text(Cause::outcomeLost)};
  EXPECT_EQ(texts.size(), 3u);
  for (const auto& text : texts) EXPECT_EQ(text.rfind("\nLocal socket exchange ", 0), 0u) << text;
}

}  // namespace
