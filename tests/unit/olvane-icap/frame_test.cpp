/*
 * Checks the decoder for the frames that the adapter sends: a two-byte URI length and the URI,
 * header records with a one-byte length each, then a four-byte body length and the body. Frames
 * are built with the encoder, or byte by byte where it cannot write them, and many are then cut
 * short. A helper decodes the bytes while capturing stderr, so the tests can check both the result
 * and the log. The result is either a decoded request or an outcome that says how to end the
 * exchange.
 */
#include "frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "logging/logging.hpp"
#include "support/captured_stderr.hpp"

namespace icapd {
namespace {

// A frame as the adapter writes it, with the header values every frame here carries.
std::string frame(std::string_view uri, std::string_view body) {
  return localframe::encode(uri, {"", "text/plain", "UA Session=abc"}, body).value();
}

// What arrives when the adapter's stream ends early: a frame up to and including the first
// occurrence of `through`, or without its last `count` bytes.
std::string cutAfter(const std::string& bytes, std::string_view through) {
  // The text in through must occur in bytes, since the position found is used unchecked.
  return bytes.substr(0, bytes.find(through) + through.size());
}
std::string dropLast(const std::string& bytes, size_t count) { return bytes.substr(0, bytes.size() - count); }

// A frame the adapter never writes (a header named twice) is written out byte by byte.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
// Lowest byte first: 16385 is 0x4001 and becomes 01 40 00 00.
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// The content is a name, a newline and a value. "User-Agent\nfirst" has 16 bytes, so its record
// starts with the byte 0x10. Longer content than the length byte can express throws, as the cast
// would otherwise cut the length silently.
std::string record(std::string_view content) {
  if (content.size() > localframe::kMaxRecordLength) throw std::length_error("a record's length is one byte");
  return std::string(1, static_cast<char>(content.size())) + std::string(content);
}

struct Decoded {
  FrameResult result;
  std::string log;
};

// The level and the capture must be in place before decoding starts, or the lines the tests look
// for would be missing from the log.
Decoded decode(const std::string& bytes) {
  logging::SetLoggingLevel("DEBUG");
  testing::internal::CaptureStderr();
  FrameResult result = DecodeFrame(bytes);
  return {std::move(result), support::capturedStderr()};
}

TEST(FrameDecoding, FailureTable) {
  // The ten-byte body fixes the cuts below. Dropping 12 bytes leaves two of the four length bytes,
  // dropping 10 leaves the length but no body, and dropping 7 leaves three bytes of the body.
  const std::string login = frame("/abcd", "abcdefghij");
  struct Case {
    const char* name;
    std::string bytes;
    FrameOutcome outcome;
    const char* logged;  // expected in the log, or nullptr for silence about it
  };
  // A field that is missing entirely logs "EOF", one that has begun logs "unexpected EOF". A
  // stream that ends among the header records closes without a reply, while the other failures
  // here still reply.
  const Case cases[] = {
      {"nothing received", "", FrameOutcome::ReplyNope, nullptr},
      {"one byte of URI length", login.substr(0, 1), FrameOutcome::ReplyNope, nullptr},
      {"URI missing entirely", login.substr(0, 2), FrameOutcome::ReplyNope, "Error EOF"},
      {"URI cut short", cutAfter(login, "/ab"), FrameOutcome::ReplyNope, "Error unexpected EOF"},
      {"no header records", cutAfter(login, "/abcd"), FrameOutcome::CloseWithoutReply, "Error EOF"},
      {"second record cut short", cutAfter(login, "Content"), FrameOutcome::CloseWithoutReply,
       "Error unexpected EOF"},
      {"body length missing", cutAfter(login, "Session=abc"), FrameOutcome::ReplyNope, nullptr},
      {"body length cut short", dropLast(login, 12), FrameOutcome::ReplyNope, nullptr},
      {"body too large", frame("/", std::string(16385, 'x')), FrameOutcome::ReplyNope, "Chunk too large, ignoring"},
      {"empty body", frame("/", ""), FrameOutcome::ReplyNope, "[INFO] frame.cpp"},
      {"body cut short", dropLast(login, 7), FrameOutcome::ReplyNope, "Error unexpected EOF"},
      {"body missing", dropLast(login, 10), FrameOutcome::ReplyNope, "Error EOF"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    auto* outcome = std::get_if<FrameOutcome>(&decoded.result.value);
    ASSERT_NE(outcome, nullptr) << c.name;
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    if (c.logged) {
      EXPECT_NE(decoded.log.find(c.logged), std::string::npos) << c.name << "\n" << decoded.log;
    } else {
      // Silence means no error line; lines of lower levels may still appear.
      EXPECT_EQ(decoded.log.find("ERROR"), std::string::npos) << c.name << "\n" << decoded.log;
    }
  }
  EXPECT_NE(decode(frame("/", "")).log.find("No body, ignoring"), std::string::npos);
}

TEST(FrameDecoding, LogsUriBodyLengthAndTracedHeaders) {
  // Header lines are logged only as traces, so the level is raised for this decode and put back to
  // 0 to keep it from carrying over into later tests.
  logging::SetTraceLevel(10);
  auto decoded = decode(frame("/api", "hi"));
  logging::SetTraceLevel(0);
  EXPECT_NE(decoded.log.find("Got URI '/api'"), std::string::npos);
  EXPECT_NE(decoded.log.find("[10] frame.cpp:"), std::string::npos);
  EXPECT_NE(decoded.log.find("Got 'User-Agent' = 'UA Session=abc'"), std::string::npos);
  EXPECT_NE(decoded.log.find("Body length: 2"), std::string::npos);
}

// Each line at most once, in the order the fields stand in the frame, a problem last.
TEST(FrameDecoding, LogsInFrameOrder) {
  // The same name stands on both sides of another one, so a log written from a finished map would
  // lose "first" or change the order.
  const std::string records = record("User-Agent\nfirst") + record("Content-Type\nct") + record("User-Agent\nsecond");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
  // In the second row the length byte promises nine bytes but only the seven of "Content" follow.
  // In the third no body is sent at all: the length alone is enough to refuse it.
  const Case cases[] = {
      {"whole frame", le16(4) + "/api" + records + le32(2) + "hi",
       {"Got URI '/api'", "Got 'User-Agent' = 'first'", "Got 'Content-Type' = 'ct'", "Got 'User-Agent' = 'second'",
        "Body length: 2"}},
      {"record cut short", le16(4) + "/api" + record("User-Agent\nfirst") + "\x09" + "Content",
       {"Got URI '/api'", "Got 'User-Agent' = 'first'", "Error unexpected EOF"}},
      {"body too large", le16(4) + "/api" + records + le32(16385),
       {"Got URI '/api'", "Got 'User-Agent' = 'second'", "Body length: 16385", "Chunk too large, ignoring"}},
      {"body cut short", le16(4) + "/api" + records + le32(3) + "h",
       {"Got URI '/api'", "Got 'User-Agent' = 'second'", "Body length: 3", "Error unexpected EOF"}},
  };
  logging::SetTraceLevel(10);
  for (const auto& c : cases) {
    const auto decoded = decode(c.bytes);
    // Each search starts where the last match ended, so a line that is logged too early is not
    // found. The second search, from the end of the match, catches a repeat.
    std::size_t from = 0;
    for (const auto& line : c.lines) {
      const auto at = decoded.log.find(line, from);
      ASSERT_NE(at, std::string::npos) << c.name << ": " << line << " after offset " << from << "\n" << decoded.log;
      EXPECT_EQ(decoded.log.find(line, at + line.size()), std::string::npos) << c.name << ": twice: " << line;
      from = at + line.size();
    }
  }
  logging::SetTraceLevel(0);
}

TEST(FrameDecoding, WholeFrameBecomesTheRequest) {
  const auto decoded = decode(frame("/api", "hi"));
  const auto* request = std::get_if<DecodedRequest>(&decoded.result.value);
  ASSERT_NE(request, nullptr) << decoded.log;
  EXPECT_EQ(request->uri, "/api");
  // The empty Transfer-Encoding is kept as an entry with an empty value, not left out.
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{
                                  {"Transfer-Encoding", ""}, {"Content-Type", "text/plain"}, {"User-Agent", "UA Session=abc"}}));
  EXPECT_EQ(request->body, "hi");
}

}  // namespace
}  // namespace icapd
