// The audit event's two written forms: what a SIEM parses (CEF) and what a plain syslog
// reader greps (key=value), and what neither may carry.

#include "audit/format.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace audit {
namespace {

using testing::HasSubstr;
using testing::Not;

// The request URI carries a token and a fragment on purpose, so that tests can check that neither
// form lets them through. The timestamp is 2025-12-17T05:41:15.123Z in milliseconds since the
// epoch.
Event login(Outcome outcome, std::string failure = {}) {
  return Event{std::chrono::system_clock::time_point(std::chrono::milliseconds(1765950075123)),
               "proxy1",
               "c0ffee-42",
               "https://portal.example/",
               "https://portal.example/sso/login?user=alice&token=PH7q2x#frag",
               "rdp-proxy:10.0.0.7",
               outcome,
               std::move(failure)};
}

TEST(Cef, HeaderCarriesSignatureAndSeverityPerOutcome) {
  const struct {
    Outcome outcome;
    std::string header;
  } cases[] = {
      {Outcome::substituted, "CEF:0|Olvane|Olvane Web Proxy|1.0.0-7|100|Password substituted|3|"},
      {Outcome::resolveFailed, "CEF:0|Olvane|Olvane Web Proxy|1.0.0-7|101|Password resolve failed|6|"},
      {Outcome::timedOut, "CEF:0|Olvane|Olvane Web Proxy|1.0.0-7|102|Password resolve timed out|6|"},
      {Outcome::noConnection, "CEF:0|Olvane|Olvane Web Proxy|1.0.0-7|103|No connection to the announcing instance|6|"},
  };
  // Each outcome has its own signature number; severity is 3 for a substituted password and 6 for
  // the three failures.
  for (const auto& c : cases) {
    const std::string record = formatCef(login(c.outcome), "1.0.0-7");
    EXPECT_THAT(record, testing::StartsWith(c.header));
    EXPECT_THAT(record, HasSubstr(" outcome=" + std::string(outcomeName(c.outcome))));
  }
}

TEST(Cef, ExtensionsNameTheLoginWithoutItsQuery) {
  const std::string record = formatCef(login(Outcome::substituted), "1.0.0-7");
  // Starting the expected text at the severity field pins the complete extension list, its order
  // included. The path stops before the question mark, which leaves out user, token and fragment.
  EXPECT_THAT(record, testing::EndsWith(
                          "|3|rt=1765950075123 dvchost=proxy1 cs1Label=session cs1=c0ffee-42 cs2Label=service "
                          "cs2=https://portal.example/ app=https dhost=portal.example cs3Label=path cs3=/sso/login "
                          "cs4Label=instance cs4=rdp-proxy:10.0.0.7 outcome=substituted"));
  EXPECT_THAT(record, Not(HasSubstr("PH7q2x")));
  // With an empty failure text the reason key is left out altogether, not written with an empty
  // value.
  EXPECT_THAT(record, Not(HasSubstr("reason=")));
}

TEST(Cef, EscapesHeaderAndExtensionValues) {
  // The two parts of a record escape differently. A header escapes pipe and backslash and turns a
  // line feed into a space; an extension value escapes equals sign and backslash, writes line
  // breaks as the two characters \r or \n, and leaves a pipe alone.
  EXPECT_EQ(cefHeaderEscape(R"(a|b\c)"), R"(a\|b\\c)");
  EXPECT_EQ(cefHeaderEscape("two\nlines"), "two lines");
  EXPECT_EQ(cefValueEscape("k=v \\ x\r\ny|z"), R"(k\=v \\ x\r\ny|z)");
  // A failure text from the platform goes through the same escaping.
  const std::string record = formatCef(login(Outcome::resolveFailed, "status=unknown placeholder\nnext"), "1|0");
  // The version is a header field, so its pipe has to be escaped or it would shift every field
  // after it.
  EXPECT_THAT(record, HasSubstr("|1\\|0|101|"));
  EXPECT_THAT(record, testing::EndsWith(R"( outcome=resolve-failed reason=status\=unknown placeholder\nnext)"));
}

TEST(Plain, KeyValuePairsQuotedWhereNeeded) {
  EXPECT_EQ(formatPlain(login(Outcome::timedOut, "Error resolving credentials: no reply within 10s")),
            "time=2025-12-17T05:41:15.123Z host=proxy1 session=c0ffee-42 service=https://portal.example/ "
            "scheme=https urlhost=portal.example path=/sso/login instance=rdp-proxy:10.0.0.7 outcome=timed-out "
            "reason=\"Error resolving credentials: no reply within 10s\"");
  Event odd = login(Outcome::noConnection);
  // A quote or equals sign in a value forces quoting, and the inner quote gets a backslash. An
  // empty value is written as "" so that its key still has a visible value.
  odd.sessionID = "a\"b=c";
  odd.instance = "";
  const std::string line = formatPlain(odd);
  EXPECT_THAT(line, HasSubstr(R"( session="a\"b=c" )"));
  EXPECT_THAT(line, HasSubstr(R"( instance="" outcome=no-connection)"));
  EXPECT_THAT(line, Not(HasSubstr("PH7q2x")));
}

TEST(Plain, AnUnparsableUriKeepsOnlyItsPathPart) {
  Event event = login(Outcome::substituted);
  // The spaces keep this from parsing as a URI, so scheme and host come out empty. The text is
  // still cut at the question mark, which keeps the secret out of the log.
  event.requestUri = "not a uri?secret=1";
  EXPECT_THAT(formatPlain(event), HasSubstr(R"(scheme="" urlhost="" path="not a uri" )"));
}

// The writer thread formats each event over the line buffer of an earlier one: nothing of
// that line may survive.
TEST(Formats, WritingOverAnEarlierLineLeavesOnlyTheNewEvent) {
  const Event shorter = login(Outcome::substituted);
  // Only this event has a failure text, so its line is longer and ends in a reason that the
  // shorter event would expose if any of it stayed in the buffer.
  const Event longer = login(Outcome::resolveFailed, "Error resolving credentials: a long reason from the platform");
  std::string line;
  writeCef(longer, "1.0.0-7", line);
  writeCef(shorter, "1.0.0-7", line);
  EXPECT_EQ(line, formatCef(shorter, "1.0.0-7"));
  writePlain(longer, line);
  writePlain(shorter, line);
  EXPECT_EQ(line, formatPlain(shorter));
}

}  // namespace
}  // namespace audit
