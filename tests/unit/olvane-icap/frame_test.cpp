#include "frame.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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

TEST(FrameDecoding, LogsUriBodyLengthAndTracedHeaders) {
  logging::SetTraceLevel(10);
  auto decoded = decode(le16(4) + "/api" + kRecords + le32(2) + "hi");
  logging::SetTraceLevel(0);
  EXPECT_NE(decoded.log.find("Got URI '/api'"), std::string::npos);
  EXPECT_NE(decoded.log.find("[10] frame.cpp:"), std::string::npos);
  EXPECT_NE(decoded.log.find("Got 'User-Agent' = 'UA Session=abc'"), std::string::npos);
  EXPECT_NE(decoded.log.find("Body length: 2"), std::string::npos);
}

// Each line at most once, in the order the fields stand in the frame, a problem last.
TEST(FrameDecoding, LogsInFrameOrder) {
  const std::string records = record("User-Agent\nfirst") + record("Content-Type\nct") + record("User-Agent\nsecond");
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> lines;
  };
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
  const auto decoded = decode(le16(4) + "/api" + kRecords + le32(2) + "hi");
  const auto* request = std::get_if<DecodedRequest>(&decoded.result.value);
  ASSERT_NE(request, nullptr) << decoded.log;
  EXPECT_EQ(request->uri, "/api");
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{
                                  {"Transfer-Encoding", ""}, {"Content-Type", "text/plain"}, {"User-Agent", "UA Session=abc"}}));
  EXPECT_EQ(request->body, "hi");
}

}  // namespace
}  // namespace icapd
