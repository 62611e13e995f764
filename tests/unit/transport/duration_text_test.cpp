/*
 * Compares DurationText() with a table of expected texts, from zero and single nanoseconds to
 * hours, negative values included.
 */
#include "transport/duration_text.hpp"

#include <gtest/gtest.h>

namespace transport {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, ReadsInHoursMinutesSeconds) {
  // 3723s + 5ms is 3600 + 120 + 3.005 seconds, hence 1h2m3.005s; zero units below the largest
  // stay, as in 1h0m0s.
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},         {1500ns, "1.5\u00b5s"}, {50ms, "50ms"},
      {1500us, "1.5ms"},    {1s, "1s"},           {1500ms, "1.5s"},       {10s, "10s"},
      {90s, "1m30s"},       {1h, "1h0m0s"},       {3723s + 5ms, "1h2m3.005s"},
      {-90s, "-1m30s"},     {-1ns, "-1ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.text) << c.d.count() << "ns";
}

}  // namespace
}  // namespace transport
