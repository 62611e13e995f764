/*
 * Checks the byte layout of a request frame and the rules applied around it. A frame holds the URI
 * behind a two-byte length, three header records behind one-byte lengths and the body behind a
 * four-byte length, low byte first. The other tests cover plain decisions: what part of a
 * User-Agent goes upstream, how Content-Length follows a changed body, which bodies are worth
 * collecting and which replies replace one. No state passes between tests.
 */
#include "relay_frame.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace Adapter {
namespace {

using namespace std::string_literals;

TEST(RequestFrame, LaysOutLengthsLittleEndianAroundEachField) {
  const std::string uri(24, 'u');
  const std::string contentType(33, 'c');
  const std::string userAgent(120, 'a');
  const std::string body(20, 'b');

  // The values belong to Transfer-Encoding, Content-Type and User-Agent, in that order; an empty
  // one still gets its record.
  const auto frame = buildRequestFrame(uri, {"", contentType, userAgent}, body);

  ASSERT_TRUE(frame);
  // 2 + 24 for the URI, 1 + 18, 1 + 46 and 1 + 131 for the records, 4 + 20 for the body.
  EXPECT_EQ(frame->size(), 248u);
  // A record's length counts name, line feed and value: 13 + 33 = 0x2E, 11 + 120 = 0x83. The s
  // suffix keeps zero bytes that would end a plain literal, and "\x2E" stands apart because the C
  // after it would be read as another hex digit.
  EXPECT_EQ(*frame, "\x18\x00"s + uri +  //
                        "\x12"
                        "Transfer-Encoding\n" +  // missing header: name only
                        "\x2E"
                        "Content-Type\n" +
                        contentType +  //
                        "\x83"
                        "User-Agent\n" +
                        userAgent +  //
                        "\x14\x00\x00\x00"s + body);
}

TEST(RequestFrame, UriLengthUsesBothBytes) {
  const auto frame = buildRequestFrame(std::string(300, 'u'), {}, "x");
  ASSERT_TRUE(frame);
  // 300 is 0x012C, so 0x2C comes first.
  EXPECT_EQ(frame->substr(0, 2), "\x2C\x01");
}

// A field that does not fit its length byte(s) makes no frame at all: never a wrong length.
TEST(RequestFrame, RefusesFieldsBeyondTheirLengthField) {
  // One length byte ends at 255, which leaves 255 - 11 = 244 bytes for a User-Agent and 255 - 13 =
  // 242 for a Content-Type.
  struct Case {
    const char* what;
    std::size_t uriSize, contentTypeSize, userAgentSize;
    bool fits;
  };
  // Record sizes count the name and the line feed: 11 bytes for "User-Agent\n",
  // 13 for "Content-Type\n".
  const Case cases[] = {
      {"largest URI", 65535, 0, 0, true},
      {"URI one byte over", 65536, 0, 0, false},
      {"largest User-Agent record", 10, 0, 244, true},
      {"User-Agent record one byte over", 10, 0, 245, false},
      {"largest Content-Type record", 10, 242, 0, true},
      {"Content-Type record one byte over", 10, 243, 0, false},
  };
  for (const auto& c : cases) {
    const std::string uri(c.uriSize, 'u'), type(c.contentTypeSize, 't'),
        agent(c.userAgentSize, 'a');
    const auto frame = buildRequestFrame(uri, {"", type, agent}, "body");
    EXPECT_EQ(frame.has_value(), c.fits) << c.what;
    if (frame) {
      EXPECT_EQ(frame->size(), 2 + c.uriSize + (1 + 18) + (1 + 13 + c.contentTypeSize) +
                                   (1 + 11 + c.userAgentSize) + 4 + 4)
          << c.what;
    }
  }
}

// An empty result means the mark came first; nullopt means there was no mark and nothing to cut.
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

TEST(ContentLength, ReadsLikeStrtolAndShiftsByTheSizeChange) {
  using enum LengthProblem;
  struct Case {
    std::string value;
    std::size_t oldSize, newSize;
    // The largest expected value needs a 64-bit long.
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

TEST(AdaptationWindow, DeclaredLengthsWorthCollecting) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"1", true},      {"16383", true},  {"16384", false},
      {"0", true},          {"abc", true},    {"-5", true},     {"99999999999999999999", false},
  };
  for (const auto& [value, collect] : cases)
    EXPECT_EQ(bodyMayFitWindow(value), collect) << value.value_or("(none)");
}

// The comparison is exact, so even a trailing line feed turns NOPE into a new body.
TEST(Reply, OnlyExactlyNopeOrNothingKeepsTheBody) {
  const std::pair<std::string, bool> cases[] = {
      {"NOPE", false}, {"", false},    {"NOPE\n", true},
      {"NOP", true},   {"nope", true}, {"a=1&b=2", true},
  };
  for (const auto& [reply, replaces] : cases)
    EXPECT_EQ(replyReplacesBody(reply), replaces) << reply;
}

TEST(AdaptationWindow, OneTo16383WaitingBytes) {
  EXPECT_FALSE(inAdaptationWindow(0));
  EXPECT_TRUE(inAdaptationWindow(1));
  EXPECT_TRUE(inAdaptationWindow(16383));
  EXPECT_FALSE(inAdaptationWindow(16384));
}

}  // namespace
}  // namespace Adapter
