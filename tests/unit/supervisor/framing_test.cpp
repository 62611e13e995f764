/*
 * Checks the byte layout of control messages and the sorting of transport errors into expected and
 * unexpected ones. A message is one code byte, a four-byte length with the highest byte first, and
 * the payload; the decoder's error texts are compared word for word. Errors are judged by what
 * they are and not by how their text reads.
 */
#include "supervisor/framing.hpp"

#include <gtest/gtest.h>

#include "supervisor/transport.hpp"
#include "transport/close_error.hpp"

namespace supervisor {
namespace {

using namespace std::string_literals;

TEST(ControlFraming, EncodesCodeBigEndianLengthAndPayload) {
  // Code 37 is 0x25. The s suffix keeps the zero bytes, at which a plain C string would end, and
  // the separate "abc" stops the compiler from reading its letters as part of the escape \x03.
  EXPECT_EQ(EncodeControlMessage(37, "abc"), "\x25\x00\x00\x00\x03"s "abc");
  // The three differing length bytes 01 02 03 would expose a swapped byte order, which a short
  // payload could not do for all of them.
  EXPECT_EQ(EncodeControlMessage(0xff, std::string(0x010203, 'x')).substr(0, 5), "\xff\x00\x01\x02\x03"s);
  EXPECT_EQ(EncodeControlMessage(1, ""), "\x01\x00\x00\x00\x00"s);
}

TEST(ControlFraming, DecodesOrRejects) {
  // Type 2 is a binary websocket message and type 1 a text one. The text case carries a
  // well-formed frame, so its type alone must cause the refusal. An empty message is a plain EOF,
  // while one that breaks off within the five header bytes is an unexpected EOF.
  const struct {
    const char* name;
    int type;
    std::string message;
    std::string error;  // empty: decodes to `want`
    ControlMessage want;
  } cases[] = {
      {"payload", 2, "\x20\x00\x00\x00\x02hi"s, "", {0x20, "hi"}},
      {"empty payload", 2, "\x27\x00\x00\x00\x00"s, "", {0x27, ""}},
      {"extra bytes dropped", 2, "\x21\x00\x00\x00\x01xyz"s, "", {0x21, "x"}},
      {"text message", 1, "\x20\x00\x00\x00\x00"s, "Unexpected websocket message type 1", {}},
      {"empty message", 2, "", "EOF", {}},
      {"code only", 2, "\x20"s, "unexpected EOF", {}},
      {"short length", 2, "\x20\x00\x00\x00"s, "unexpected EOF", {}},
      {"payload short by one", 2, "\x20\x00\x00\x00\x03hi"s, "Truncated message", {}},
      // A length near 4 GiB must be refused, not allocated.
      {"huge length", 2, "\x20\xff\xff\xff\xff"s "abc", "Truncated message", {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeControlMessage(c.type, c.message);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message;
      // want matters just for the cases that decode; the others leave it empty.
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message, c.error) << c.name;
    }
  }
}

TEST(ExtenderTransportError, OnlyOrderlyClosesAreExpected) {
  // Codes 1000, 1001 and 1006 are expected, the last one although it stands for a connection that
  // ended without a close frame. Other codes are unexpected, even 1005, where the peer gave no
  // status, and so are errors that are no close at all.
  const struct {
    common::Error error;
    bool unexpected;
  } cases[] = {
      {transport::CloseError(1000, ""), false},
      {transport::CloseError(1001, "restarting"), false},
      {transport::CloseError(1006, "unexpected EOF"), false},
      {transport::CloseError(1011, ""), true},
      {transport::CloseError(1002, ""), true},
      {transport::CloseError(1005, ""), true},
      {transport::CloseError(4000, "custom"), true},
      {common::Error{"use of closed network connection"}, true},
      // Wrapped, it is an ordinary failure.
      {common::fail("Failed to receive registration reply: {}", transport::CloseError(1000, "")), true},
      {common::Error{"websocket: close 1000x"}, true},
      // Only CloseError makes a close error: the same text from elsewhere is an ordinary failure.
      {common::Error{"websocket: close 1000 (normal)"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnexpectedExtenderTransportError(c.error), c.unexpected) << c.error.message;
}

}  // namespace
}  // namespace supervisor
