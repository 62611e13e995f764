/*
 * Checks a binary frame in both directions: a two-byte URI length and the URI, three header
 * records with a one-byte length each, then a four-byte body length and the body. The encoding
 * tests compare encode's output with expected bytes and sizes and try the largest field that fits.
 * Most decoding tests build their input from le16, le32 and record instead of encode, so a mistake
 * shared by encode and decode can't cancel itself out. decode returns what it read up to an error,
 * and request() gives a value only when there was none.
 */
#include "localframe/localframe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace localframe {
namespace {

using namespace std::string_literals;

// Shifts give the low byte first whatever the byte order of the host.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
// The length byte counts the name, the line feed and the value together. Content must stay within
// 255 bytes, since the cast would silently wrap a larger size.
std::string record(std::string_view content) {
  return std::string(1, static_cast<char>(content.size())) + std::string(content);
}

// Three records, because decode reads exactly that many before it takes the next four bytes as the
// body length.
const std::string kRecords = record("Transfer-Encoding\n") + record("Content-Type\ntext/plain") +
                             record("User-Agent\nUA Session=abc");

TEST(Encoding, LaysOutLengthsLittleEndianAroundEachFieldAndDecodesBack) {
  const std::string uri(24, 'u');
  const std::string contentType(33, 'c');
  const std::string userAgent(120, 'a');
  const std::string body(20, 'b');

  const auto frame = encode(uri, {"", contentType, userAgent}, body);

  ASSERT_TRUE(frame);
  // The URI takes 2 + 24 bytes, the records 1 + 18, 1 + 13 + 33 and 1 + 11 + 120, and the body 4 +
  // 20, which makes 248.
  EXPECT_EQ(frame->size(), 248u);
  // The s suffix keeps the zero bytes that would end a plain C string. Record lengths are 0x12 =
  // 18, 0x2E = 13 + 33 and 0x83 = 11 + 120. 0x2E has a literal of its own because a hex escape
  // swallows every hex digit after it, and the C of Content-Type is one.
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

  const auto request = decode(*frame).request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->uri, uri);
  EXPECT_EQ(request->headers.at("Transfer-Encoding"), "");
  EXPECT_EQ(request->headers.at("Content-Type"), contentType);
  EXPECT_EQ(request->headers.at("User-Agent"), userAgent);
  EXPECT_EQ(request->body, body);
}

TEST(Encoding, UriLengthUsesBothBytes) {
  // 300 is 0x012C, so neither length byte is zero, and swapped bytes or a dropped high byte would
  // show.
  const auto frame = encode(std::string(300, 'u'), {}, "x");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->substr(0, 2), "\x2C\x01");
}

// A field that does not fit its length byte(s) makes no frame at all: never a wrong length.
TEST(Encoding, RefusesFieldsBeyondTheirLengthField) {
  // Two length bytes allow a URI of 65535 bytes, one allows a record of 255: 11 + 244 and 13 + 242
  // both come to 255, and a single byte more no longer fits.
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
    const auto frame = encode(uri, {"", type, agent}, "body");
    EXPECT_EQ(frame.has_value(), c.fits) << c.what;
    if (frame) {
      // A header with an empty value still costs a full record. For the largest URI the sum is 2 +
      // 65535 + 19 + 14 + 12 + 4 + 4 = 65590.
      EXPECT_EQ(frame->size(), 2 + c.uriSize + (1 + 18) + (1 + 13 + c.contentTypeSize) +
                                   (1 + 11 + c.userAgentSize) + 4 + 4)
          << c.what;
    }
  }
}

// The daemon stops reading past kDaemonMaxFrameLength: the largest frame it accepts must
// still arrive whole.
TEST(Encoding, LargestFrameTheDaemonAcceptsIsItsReadLimit) {
  // Taking off each name with its line feed (18, 13 and 11 bytes) fills all three records to
  // kMaxRecordLength, so together with the longest URI and body no part of the frame can grow.
  const std::string transferEncoding(kMaxRecordLength - 18, 't');
  const std::string contentType(kMaxRecordLength - 13, 'c');
  const std::string userAgent(kMaxRecordLength - 11, 'a');
  const auto frame = encode(std::string(kMaxUriLength, 'u'), {transferEncoding, contentType, userAgent},
                            std::string(kDaemonMaxBody, 'b'));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), kDaemonMaxFrameLength);
  EXPECT_TRUE(decode(*frame).request());
}

TEST(Decoding, RecordRules) {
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
    // The body behind the records shows that decode stayed in step: if a cut or skipped record
    // were not consumed to its full length, the body length would be read from the wrong place and
    // "hi" would not come out.
    const auto request = decode(le16(1) + "/" + c.records + le32(2) + "hi").request();
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->headers, c.expected) << c.name;
    EXPECT_EQ(request->body, "hi") << c.name;
  }
}

// The daemon logs every record that names a header, duplicates included, in frame order.
TEST(Decoding, KeepsTheNamingRecordsInFrameOrder) {
  const std::string bytes = le16(1) + "/" + record("User-Agent\nfirst") + record("no line feed") +
                            record("User-Agent\nsecond\nthird") + le32(2) + "hi";
  const Decoded decoded = decode(bytes);
  EXPECT_EQ(decoded.error, std::nullopt);
  EXPECT_EQ(decoded.uri, "/");
  // The record without a line feed used up one of the three places but is not listed. Both
  // User-Agent records are kept here, whereas the headers map of request() holds only the later
  // one.
  EXPECT_EQ(decoded.records, (std::vector<Record>{{"User-Agent", "first"}, {"User-Agent", "second"}}));
  EXPECT_EQ(decoded.bodyLength, 2u);
  EXPECT_EQ(decoded.body, "hi");
}

TEST(Decoding, BodyLimitIsInclusiveAndTrailingBytesIgnored) {
  const std::string head = le16(1) + "/" + kRecords;
  const auto atLimit = decode(head + le32(16384) + std::string(16384, 'x')).request();
  ASSERT_TRUE(atLimit);
  EXPECT_EQ(atLimit->body.size(), 16384u);

  // The stated length ends the body, not the end of the input.
  const auto trailing = decode(head + le32(3) + "abc" + "garbage").request();
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->body, "abc");
}

// Where decoding stops, why, and what it read before: the daemon logs from exactly this.
TEST(Decoding, ErrorTable) {
  using enum ErrorKind;
  const std::string head = le16(1) + "/" + kRecords;
  // "EOF" means the input ended just where the next piece should start, "unexpected EOF" that it
  // ended inside one. A length and the content it announces are separate pieces: le16(5) alone
  // gives "EOF" for the URI, and with "/ab" after it "unexpected EOF".
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
    std::string_view text;
    bool uriRead;
    std::size_t records;
    bool bodyLengthRead;
  };
  // The case that is too large supplies all 16385 bytes, so the limit stops it and not a short
  // input.
  const Case cases[] = {
      {"nothing received", "", UriLengthCut, "EOF", false, 0, false},
      {"one byte of URI length", "\x05", UriLengthCut, "unexpected EOF", false, 0, false},
      {"URI missing entirely", le16(5), UriCut, "EOF", false, 0, false},
      {"URI cut short", le16(5) + "/ab", UriCut, "unexpected EOF", false, 0, false},
      {"no header records", le16(1) + "/", RecordCut, "EOF", true, 0, false},
      {"second record cut short", le16(1) + "/" + record("Transfer-Encoding\n") + "\x20" + "Content", RecordCut,
       "unexpected EOF", true, 1, false},
      {"third record missing", le16(1) + "/" + record("Transfer-Encoding\n") + record("Content-Type\n"), RecordCut,
       "EOF", true, 2, false},
      {"body length missing", head, BodyLengthCut, "EOF", true, 3, false},
      {"body length cut short", head + "\x01\x00", BodyLengthCut, "unexpected EOF", true, 3, false},
      {"body too large", head + le32(16385) + std::string(16385, 'x'), BodyTooLarge, "Chunk too large, ignoring",
       true, 3, true},
      {"empty body", head + le32(0), EmptyBody, "No body, ignoring", true, 3, true},
      {"body cut short", head + le32(10) + "abc", BodyCut, "unexpected EOF", true, 3, true},
      {"body missing", head + le32(10), BodyCut, "EOF", true, 3, true},
  };
  for (const auto& c : cases) {
    const Decoded decoded = decode(c.bytes);
    ASSERT_TRUE(decoded.error) << c.name;
    EXPECT_EQ(*decoded.error, (Error{c.kind, c.text})) << c.name;
    EXPECT_EQ(decoded.uri.has_value(), c.uriRead) << c.name;
    EXPECT_EQ(decoded.records.size(), c.records) << c.name;
    EXPECT_EQ(decoded.bodyLength.has_value(), c.bodyLengthRead) << c.name;
    // A partial body is withheld as well: with 10 bytes announced and "abc" received, body stays
    // empty.
    EXPECT_FALSE(decoded.body) << c.name;
    EXPECT_FALSE(decoded.request()) << c.name;
  }
}

// Other limits serve a peer that must see every body the adapter sends, as the tests' stub
// daemon does; the body length field still has to be honest.
TEST(Decoding, OtherBodyLimits) {
  const std::string head = le16(1) + "/" + kRecords;
  // The first value is the largest body accepted, the second whether a body of length zero is. The
  // maximum of 32 bits is also the most the length field can state, so no body is too large.
  const BodyLimits any{std::numeric_limits<std::uint32_t>::max(), true};
  struct Case {
    const char* name;
    std::string bytes;
    BodyLimits limits;
    std::optional<ErrorKind> error;
  };
  const Case cases[] = {
      {"empty body accepted", head + le32(0), any, std::nullopt},
      {"large body accepted", head + le32(70000) + std::string(70000, 'x'), any, std::nullopt},
      {"large body still cut short", head + le32(70000) + "x", any, ErrorKind::BodyCut},
      {"lower largest body", head + le32(11) + std::string(11, 'x'), {10, false}, ErrorKind::BodyTooLarge},
      {"at the lower largest body", head + le32(10) + std::string(10, 'x'), {10, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Decoded decoded = decode(c.bytes, c.limits);
    // Comparing optionals lets one line cover both outcomes, with nullopt standing for a frame
    // that decodes.
    EXPECT_EQ(decoded.error ? std::optional(decoded.error->kind) : std::nullopt, c.error) << c.name;
    EXPECT_EQ(decoded.request().has_value(), !c.error) << c.name;
  }
}

}  // namespace
}  // namespace localframe
