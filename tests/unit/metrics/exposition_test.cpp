// The instruments and their text format: cumulative histogram buckets, label escaping,
// and the listen address rules.

#include "metrics/exposition.hpp"
#include "metrics/http_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace metrics {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;

TEST(Histogram, BucketsAreCumulativeWithBoundsInclusive) {
  LatencyHistogram histogram;
  for (std::chrono::nanoseconds took : {40'000ns, 50'000ns, 51'000ns, 3'000'000ns, 20'000'000'000ns}) histogram.observe(took);
  const auto s = histogram.snapshot();
  EXPECT_EQ(s.cumulative[0], 2u) << "le=0.00005 holds 40 µs and exactly 50 µs";
  // 51 µs is just past the 50 µs bound, so it first counts here, on top of the two already held
  // below: 2 + 1 = 3.
  EXPECT_EQ(s.cumulative[1], 3u);
  EXPECT_EQ(s.cumulative[6], 4u) << "le=0.005";
  // The 20 s observation is longer than the largest finite bound, so this bucket still holds four.
  // Only the extra entry after the finite bounds takes it in.
  EXPECT_EQ(s.cumulative[LatencyHistogram::kBoundsNs.size() - 1], 4u) << "le=10";
  EXPECT_EQ(s.cumulative.back(), 5u) << "+Inf is the count";
  // 0.00004 + 0.00005 + 0.000051 + 0.003 + 20 = 20.003141 seconds. The comparison has a tolerance
  // because the sum is a floating point number.
  EXPECT_NEAR(s.sumSeconds, 20.003141, 1e-9);
}

TEST(Page, WritesFamiliesSamplesAndHistogramsInTheTextFormat) {
  Page page;
  page.family("olvane_things_total", "counter", "Things.");
  // The value carries a quote, a backslash and a newline, and each must come out escaped: a raw
  // newline would end the sample's line early. Labels keep the order given here, kind before
  // instance.
  page.sample("olvane_things_total", {{"kind", "a\"b\\c\nd"}, {"instance", "1"}}, std::uint64_t{7});
  // With no labels the braces are left out altogether, and the signed overload keeps the minus
  // sign.
  page.sample("olvane_level", {}, std::int64_t{-3});
  LatencyHistogram histogram;
  // 2 ms lies between the bounds 0.001 and 0.0025, so the text must show 0 for the first and 1
  // from the second on.
  histogram.observe(2ms);
  page.histogram("olvane_wait_seconds", {{"step", "x"}}, histogram.snapshot());
  const std::string& text = page.text();
  EXPECT_THAT(text, testing::StartsWith("# HELP olvane_things_total Things.\n# TYPE olvane_things_total counter\n"
                                        "olvane_things_total{kind=\"a\\\"b\\\\c\\nd\",instance=\"1\"} 7\n"
                                        "olvane_level -3\n"));
  EXPECT_THAT(text, HasSubstr("olvane_wait_seconds_bucket{step=\"x\",le=\"0.001\"} 0\n"
                              "olvane_wait_seconds_bucket{step=\"x\",le=\"0.0025\"} 1\n"));
  EXPECT_THAT(text, HasSubstr("olvane_wait_seconds_bucket{step=\"x\",le=\"+Inf\"} 1\n"
                              "olvane_wait_seconds_sum{step=\"x\"} 0.002\n"
                              "olvane_wait_seconds_count{step=\"x\"} 1\n"));
}

TEST(ListenAddress, LoopbackOnlyUnlessRemoteIsAllowed) {
  // allowRemote lifts only the loopback rule: a host name is still refused with it set. 65536 is
  // one above the largest port. In the row that ends in a colon, the message shows two colons, one
  // from the address and one from the message.
  const struct {
    std::string text;
    bool allowRemote;
    std::string endpoint;  // "" when refused
    std::string error;
  } cases[] = {
      {"127.0.0.1:9464", false, "127.0.0.1:9464", ""},
      {"127.8.9.10:1", false, "127.8.9.10:1", ""},
      {"[::1]:9464", false, "[::1]:9464", ""},
      {"localhost:9464", false, "127.0.0.1:9464", ""},
      {"0.0.0.0:9464", false, "",
       "metrics_listen_address 0.0.0.0:9464 is not a loopback address (set metrics_allow_remote = true to serve it)"},
      {"10.0.0.1:9464", false, "",
       "metrics_listen_address 10.0.0.1:9464 is not a loopback address (set metrics_allow_remote = true to serve it)"},
      {"[::ffff:10.0.0.1]:9464", false, "",
       "metrics_listen_address [::ffff:10.0.0.1]:9464 is not a loopback address (set metrics_allow_remote = true "
       "to serve it)"},
      {"10.0.0.1:9464", true, "10.0.0.1:9464", ""},
      {"[::]:9464", true, "[::]:9464", ""},
      {"127.0.0.1", false, "", "metrics_listen_address 127.0.0.1: no port"},
      {"127.0.0.1:65536", false, "", "metrics_listen_address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:", false, "", "metrics_listen_address 127.0.0.1:: invalid port"},
      {"metrics.example:9464", true, "", "metrics_listen_address metrics.example:9464: not a numeric address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parseListenAddress(c.text, c.allowRemote);
    // An empty endpoint marks a row that must be refused, and then the whole message is compared,
    // since it tells the operator which setting to change.
    if (c.endpoint.empty()) {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    std::ostringstream text;
    text << *parsed;
    EXPECT_EQ(text.str(), c.endpoint);
  }
}

}  // namespace
}  // namespace metrics
