/*
 * Checks the decisions taken around a body exchange, each as a plain function of its arguments:
 * cutting the User-Agent at the session mark, correcting Content-Length, choosing bodies to
 * collect and telling a replacement from a refusal. Each test walks a small table or a few
 * boundary values.
 */
#include "relay_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Adapter {
namespace {

// The first mark decides where the cut falls, and the space before it stays.
TEST(SessionMark, CutsUpstreamUserAgentBeforeTheMark) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Mozilla/5.0 (X11) Session=7f3a-11", "Mozilla/5.0 (X11) "},
      {"Session=7f3a", ""},
      {"A Session=1 B Session=2", "A "},
      {"Mozilla/5.0 (X11)", std::nullopt},
      {"Mozilla/5.0 session=7f3a", std::nullopt},  // the mark is case sensitive
      {"", std::nullopt},
  };
  for (const auto& [received, upstream] : cases)
    EXPECT_EQ(withoutSessionMark(received), upstream) << received;
}

// The result is the declared length plus newSize minus oldSize, as in 1000 - 20 + 10 = 990. With a
// problem set, the value is 0.
TEST(ContentLength, ReadsLikeStrtolAndShiftsByTheSizeChange) {
  using enum LengthProblem;
  struct Case {
    std::string value;
    std::size_t oldSize, newSize;
    long expected;
    LengthProblem problem;
  };
  const Case cases[] = {
      {"60", 60, 64, 64, none},
      {"  +60", 60, 64, 64, none},
      {"60abc", 60, 64, 64, none},
      {"1000", 20, 10, 990, none},  // only part of the body was replaced
      {"0", 60, 64, 0, unreadable},
      {"abc", 60, 64, 0, unreadable},
      {"", 60, 64, 0, unreadable},
      // strtol saturates; the correction must not wrap around
      {"99999999999999999999", 60, 64, 0, outOfRange},
      {"-99999999999999999999", 60, 64, 0, outOfRange},
      {"9223372036854775807", 64, 60, 9223372036854775803, none},
  };
  for (const auto& c : cases) {
    const CorrectedLength corrected = correctedContentLength(c.value, c.oldSize, c.newSize);
    EXPECT_EQ(corrected.problem, c.problem) << c.value;
    EXPECT_EQ(corrected.value, c.expected) << c.value;
  }
}

// Only a number above 16383 rules collecting out; a missing, unreadable or negative length leaves
// the question to the bytes that arrive.
TEST(AdaptationWindow, DeclaredLengthsWorthCollecting) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true},      {"16383", true},  {"16384", false},
      {"0", true},          {"abc", true},    {"-5", true},     {"99999999999999999999", false},
  };
  for (const auto& [value, collect] : cases)
    EXPECT_EQ(bodyMayFitWindow(value), collect) << value.value_or("(none)");
}

TEST(Reply, OnlyExactlyNopeOrNothingKeepsTheBody) {
  const std::pair<std::string, bool> cases[] = {
      {"NOPE", false}, {"", false},    {"NOPE\n", true},
      {"NOP", true},   {"nope", true}, {"a=1&b=2", true},
  };
  for (const auto& [reply, replaces] : cases)
    EXPECT_EQ(replyReplacesBody(reply), replaces) << reply;
}

// Zero waiting bytes are outside the window, although a declared length of "0" does not prevent
// collecting.
TEST(AdaptationWindow, OneTo16383WaitingBytes) {
  EXPECT_FALSE(inAdaptationWindow(0));
  EXPECT_TRUE(inAdaptationWindow(1));
  EXPECT_TRUE(inAdaptationWindow(16383));
  EXPECT_FALSE(inAdaptationWindow(16384));
}

}  // namespace
}  // namespace Adapter
