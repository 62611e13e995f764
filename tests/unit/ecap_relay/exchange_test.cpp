// The exchange with the daemon, against a fake daemon on the fixed socket path: the bytes
// of the frame, which replies replace the body, and the Content-Length that goes upstream.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ecap_relay.hpp"
#include "fake_daemon.hpp"
#include "fake_host.hpp"

namespace fakeecap {
namespace {

using namespace std::string_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;
using Values = std::vector<std::string>;

const std::string uri = "http://app.example/login";                // 24 bytes
const std::string formType = "application/x-www-form-urlencoded";  // 33 bytes
const std::string body60 = "user=alice&password=PLACEHOLDER-0123456789abcdef0123456789ab";

struct Outcome {
  std::string body;
  FakeHeader headers;
  std::string diagnostics;
};

// One request through a transaction in the order Squid drives it: start, the whole body in
// one delivery, the adapted body pulled, the virgin body ends.
Outcome relay(const Headers& headers, const std::string& body) {
  auto host = requestXaction(uri, headers, true);
  testing::internal::CaptureStderr();
  host->adapter->start();
  host->deliver(body);
  host->pull();
  host->adapter->noteVbContentDone(true);
  host->pull();
  return {host->pulled, host->adaptedHeaders(), testing::internal::GetCapturedStderr()};
}

Headers formPost(const std::string& contentLength) {
  return {{"User-Agent", "Mozilla/5.0 Session=s-1"},
          {"Content-Type", formType},
          {"Content-Length", contentLength}};
}

TEST(Exchange, SendsTheFrameAndUsesTheReplacement) {
  ASSERT_EQ(body60.size(), 60u);
  const std::string replacement(64, 'r');
  FakeDaemon daemon(replacement);

  const Outcome out = relay(formPost("60"), body60);

  ASSERT_EQ(daemon.frames().size(), 1u);
  EXPECT_EQ(daemon.frames()[0], "\x18\x00"s + uri +  //
                                    "\x12"
                                    "Transfer-Encoding\n" +  //
                                    "\x2E"
                                    "Content-Type\n" +
                                    formType +  //
                                    "\x22"
                                    "User-Agent\nMozilla/5.0 Session=s-1" +  // as received
                                    "\x3C\x00\x00\x00"s +
                                    body60);
  EXPECT_EQ(out.body, replacement);
  EXPECT_EQ(out.headers.all("Content-Length"), Values{"64"});
  EXPECT_EQ(out.headers.all("User-Agent"), Values{"Mozilla/5.0 "});
  EXPECT_EQ(out.diagnostics, "");
}

TEST(Exchange, OnlyExactlyNopeOrAnEmptyReplyKeepsTheBody) {
  struct Case {
    std::string reply, body, contentLength;
  };
  const Case cases[] = {
      {"NOPE", body60, "60"},
      {"", body60, "60"},
      {"NOPE\n", "NOPE\n", "5"},
      {"abc", "abc", "3"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon(c.reply);
    const Outcome out = relay(formPost("60"), body60);
    EXPECT_EQ(daemon.frames().size(), 1u) << c.reply;
    EXPECT_EQ(out.body, c.body) << c.reply;
    EXPECT_EQ(out.headers.all("Content-Length"), Values{c.contentLength}) << c.reply;
  }
}

TEST(Exchange, ContentLengthThatReadsAsZeroIsReportedAndLeftAlone) {
  struct Case {
    Headers headers;
    Values contentLength;
    std::string diagnostics;
  };
  const Case cases[] = {
      {formPost("0"), {"0"}, "\nInvalid content length"},
      {formPost("abc"), {"abc"}, "\nInvalid content length"},
      {{{"Transfer-Encoding", "chunked"}}, {}, ""},  // no length header is added
  };
  for (const auto& c : cases) {
    FakeDaemon daemon("replaced");
    const Outcome out = relay(c.headers, body60);
    EXPECT_EQ(out.body, "replaced");
    EXPECT_EQ(out.headers.all("Content-Length"), c.contentLength);
    EXPECT_EQ(out.diagnostics, c.diagnostics);
  }
}

TEST(Exchange, OnlyBodiesOfUpTo16383BytesGoToTheDaemon) {
  for (const std::size_t size : {16383u, 16384u}) {
    FakeDaemon daemon("replaced");
    const std::string body(size, 'b');
    const Outcome out = relay(formPost(std::to_string(size)), body);
    const bool sent = size <= 16383;
    EXPECT_EQ(daemon.frames().size(), sent ? 1u : 0u) << size;
    EXPECT_EQ(out.body, sent ? "replaced" : body) << size;
  }
}

TEST(Exchange, UserAgentTooLongForItsRecordSkipsTheExchange) {
  FakeDaemon daemon("replaced");
  const std::string product(240, 'p');
  Headers headers = formPost("60");
  headers[0].second = product + " Session=s-1";

  const Outcome out = relay(headers, body60);

  EXPECT_TRUE(daemon.frames().empty());
  EXPECT_EQ(out.body, body60);
  EXPECT_EQ(out.headers.all("User-Agent"), Values{product + " "});
}

TEST(Exchange, WithoutTheDaemonTheBodyPassesUnchanged) {
  const Outcome out = relay(formPost("60"), body60);
  EXPECT_EQ(out.body, body60);
  EXPECT_EQ(out.headers.all("Content-Length"), Values{"60"});
  EXPECT_EQ(out.diagnostics, "\nConnection to local socket failed");
}

// Without MSG_NOSIGNAL this write would end the whole proxy through SIGPIPE.
TEST(Exchange, DaemonGoneBeforeTheFrameIsSentIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  ::close(ends[1]);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Adapter::Xaction::send_request(ends[0], "frame"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nError");
  ::close(ends[0]);
}

}  // namespace
}  // namespace fakeecap
