#include "frame.hpp"

#include <gtest/gtest.h>

#include "logging/logging.hpp"

namespace icapd {
namespace {

std::string le16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string record(std::string_view content) { return std::string(1, static_cast<char>(content.size())) + std::string(content); }

const std::string kRecords = record("Transfer-Encoding\n") + record("Content-Type\ntext/plain") +
                             record("User-Agent\nUA Session=abc");

struct Decoded {
  FrameResult result;
  std::string log;
};

Decoded decode(const std::string& bytes) {
  logging::SetLoggingLevel("DEBUG");
  testing::internal::CaptureStderr();
  FrameResult result = DecodeFrame(bytes);
  return {std::move(result), testing::internal::GetCapturedStderr()};
}

TEST(FrameEncoding, WorkedExampleHas248Bytes) {
  std::string frame = EncodeFrame(std::string(24, 'u'), "", std::string(33, 'c'), std::string(120, 'a'),
                                  std::string(20, 'b'));
  ASSERT_EQ(frame.size(), 248u);
  EXPECT_EQ(frame.substr(0, 2), le16(24));
  EXPECT_EQ(static_cast<unsigned char>(frame[26]), 0x12);
  EXPECT_EQ(static_cast<unsigned char>(frame[26 + 19]), 0x2E);
  EXPECT_EQ(static_cast<unsigned char>(frame[26 + 19 + 47]), 0x83);
  EXPECT_EQ(frame.substr(26 + 19 + 47 + 132, 4), le32(20));

  auto decoded = decode(frame);
  auto* request = std::get_if<DecodedRequest>(&decoded.result.value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->uri, std::string(24, 'u'));
  EXPECT_EQ(request->headers.at("Transfer-Encoding"), "");
  EXPECT_EQ(request->headers.at("Content-Type"), std::string(33, 'c'));
  EXPECT_EQ(request->headers.at("User-Agent"), std::string(120, 'a'));
  EXPECT_EQ(request->body, std::string(20, 'b'));
}

TEST(FrameEncoding, LengthsAreLittleEndian) {
  std::string frame = EncodeFrame(std::string(300, 'u'), "", "", "", "x");
  EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x2C);
  EXPECT_EQ(static_cast<unsigned char>(frame[1]), 0x01);
}

TEST(FrameDecoding, RecordRules) {
  struct Case {
    const char* name;
    std::string records;
    std::map<std::string, std::string> expected;
  };
  const Case cases[] = {
      {"value cut at its line feed",
       record("Transfer-Encoding\n") + record("Content-Type\ntext/plain\nextra") + record("User-Agent\nUA"),
       {{"Transfer-Encoding", ""}, {"Content-Type", "text/plain"}, {"User-Agent", "UA"}}},
      {"record without line feed skipped, next read normally",
       record("Transfer-Encoding") + record("Content-Type\n") + record("User-Agent\nUA"),
       {{"Content-Type", ""}, {"User-Agent", "UA"}}},
      {"later record with the same name wins",
       record("User-Agent\nfirst") + record("Content-Type\nct") + record("User-Agent\nsecond"),
       {{"Content-Type", "ct"}, {"User-Agent", "second"}}},
  };
  for (const auto& c : cases) {
    auto decoded = decode(le16(1) + "/" + c.records + le32(2) + "hi");
    auto* request = std::get_if<DecodedRequest>(&decoded.result.value);
    ASSERT_NE(request, nullptr) << c.name;
    EXPECT_EQ(request->headers, c.expected) << c.name;
    EXPECT_EQ(request->body, "hi") << c.name;
  }
}

TEST(FrameDecoding, FailureTable) {
  const std::string head = le16(1) + "/" + kRecords;
  struct Case {
    const char* name;
    std::string bytes;
    FrameOutcome outcome;
    const char* logged;  // expected in the log, or nullptr for silence about it
  };
  const Case cases[] = {
      {"nothing received", "", FrameOutcome::ReplyNope, nullptr},
      {"one byte of URI length", "\x05", FrameOutcome::ReplyNope, nullptr},
      {"URI missing entirely", le16(5), FrameOutcome::ReplyNope, "Error EOF"},
      {"URI cut short", le16(5) + "/ab", FrameOutcome::ReplyNope, "Error unexpected EOF"},
      {"no header records", le16(1) + "/", FrameOutcome::CloseWithoutReply, "Error EOF"},
      {"second record cut short", le16(1) + "/" + record("Transfer-Encoding\n") + "\x20" + "Content",
       FrameOutcome::CloseWithoutReply, "Error unexpected EOF"},
      {"body length missing", head, FrameOutcome::ReplyNope, nullptr},
      {"body length cut short", head + "\x01\x00", FrameOutcome::ReplyNope, nullptr},
      {"body too large", head + le32(16385) + std::string(16385, 'x'), FrameOutcome::ReplyNope,
       "Chunk too large, ignoring"},
      {"empty body", head + le32(0), FrameOutcome::ReplyNope, "[INFO] frame.cpp"},
      {"body cut short", head + le32(10) + "abc", FrameOutcome::ReplyNope, "Error unexpected EOF"},
      {"body missing", head + le32(10), FrameOutcome::ReplyNope, "Error EOF"},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.bytes);
    auto* outcome = std::get_if<FrameOutcome>(&decoded.result.value);
    ASSERT_NE(outcome, nullptr) << c.name;
    EXPECT_EQ(*outcome, c.outcome) << c.name;
    if (c.logged) {
      EXPECT_NE(decoded.log.find(c.logged), std::string::npos) << c.name << "\n" << decoded.log;
    } else {
      EXPECT_EQ(decoded.log.find("ERROR"), std::string::npos) << c.name << "\n" << decoded.log;
    }
  }
  EXPECT_NE(decode(head + le32(0)).log.find("No body, ignoring"), std::string::npos);
}

TEST(FrameDecoding, BodyLimitIsInclusiveAndTrailingBytesIgnored) {
  const std::string head = le16(1) + "/" + kRecords;
  auto atLimit = decode(head + le32(16384) + std::string(16384, 'x'));
  auto* request = std::get_if<DecodedRequest>(&atLimit.result.value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->body.size(), 16384u);

  auto trailing = decode(head + le32(3) + "abc" + "garbage");
  request = std::get_if<DecodedRequest>(&trailing.result.value);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->body, "abc");
}

TEST(FrameDecoding, LogsUriBodyLengthAndTracedHeaders) {
  logging::SetTraceLevel(10);
  auto decoded = decode(le16(4) + "/api" + kRecords + le32(2) + "hi");
  logging::SetTraceLevel(0);
  EXPECT_NE(decoded.log.find("Got URI '/api'"), std::string::npos);
  EXPECT_NE(decoded.log.find("[10] frame.cpp:"), std::string::npos);
  EXPECT_NE(decoded.log.find("Got 'User-Agent' = 'UA Session=abc'"), std::string::npos);
  EXPECT_NE(decoded.log.find("Body length: 2"), std::string::npos);
}

}  // namespace
}  // namespace icapd
