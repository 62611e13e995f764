/*
 * Checks the settings key table against the Settings struct: which field a key fills, and what
 * becomes of keys that are absent, unreadable or unknown. The tests turn TOML text into a
 * SettingsTree, pass it to settingsFrom or unknownKeys and compare the outcome with a literal or
 * with defaults(). One test builds its input from keys() itself, so a new table row is covered
 * without an edit there, while the test that spells out a full Settings needs the new key in both
 * its text and its expected value.
 */
#include "settings/keys.hpp"

#include <gtest/gtest.h>

#include <set>

#include "parse.hpp"

namespace settings {
namespace {

using test::parse;

TEST(Keys, EveryKeyFillsItsOwnField) {
  // Keys in mixed case, every value distinct from its default and from the others.
  const Settings read = settingsFrom(parse(R"(
OLVANE_PUBLIC_ENDPOINT = "https://olvane.example"
api_ca_crt = "ca pem"
auth_credentials_client_id = "id"
auth_credentials_client_secret = "secret"
web_proxy_name = "proxy"
certificate_file = "/c.crt"
private_key_file = "/c.key"
olvane_rdp_proxy_enabled = true
olvane_instance_rdp_proxy_endpoint = "wss://proxy"
olvane_rdp_mitm_enabled = "true"
olvane_instance_rdp_mitm_endpoint = "wss://mitm"
ws_keepalive_interval_sec = 30
target_blacklist = "10.0.0.0/8"
enable_ha_mode = 1
known_lb_cookies = "A,B"
max_instances = 4
lb_cookie_refresh_interval = "60"
session_state_file = "/state/s"
session_state_max_age_days = 30
[Tls]
Insecure = true
trust_anchors_file = "/bundle.pem"
[shared]
send_regular_events_to_stdout = true
send_regular_events_to_syslog = true
syslog_protocol = "udp"
syslog_address = "127.0.0.1:514"
send_audit_events_to_syslog = true
audit_event_format = "cef"
)"));
  // C++ requires these designators to follow the order in which Settings declares its members, so
  // a new field goes in at its declared place.
  const Settings expected{
      .olvanePublicEndpoint = "https://olvane.example",
      .apiCaCrt = "ca pem",
      .authCredentialsClientId = "id",
      .authCredentialsClientSecret = "secret",
      .webProxyName = "proxy",
      .certificateFile = "/c.crt",
      .privateKeyFile = "/c.key",
      .olvaneRdpProxyEnabled = true,
      .olvaneInstanceRdpProxyEndpoint = "wss://proxy",
      .olvaneRdpMitmEnabled = true,
      .olvaneInstanceRdpMitmEndpoint = "wss://mitm",
      .wsKeepaliveIntervalSec = 30,
      .targetBlacklist = "10.0.0.0/8",
      .enableHaMode = true,
      .knownLbCookies = "A,B",
      .maxInstances = 4,
      .lbCookieRefreshInterval = 60,
      .sessionStateFile = "/state/s",
      .sessionStateMaxAgeDays = 30,
      .tls = {.insecure = true, .trustAnchorsFile = "/bundle.pem"},
      .shared = {.sendRegularEventsToStdout = true,
                 .sendRegularEventsToSyslog = true,
                 .syslogProtocol = "udp",
                 .syslogAddress = "127.0.0.1:514",
                 .sendAuditEventsToSyslog = true,
                 .auditEventFormat = "cef"},
  };
  EXPECT_TRUE(read == expected);
  // Just the names count here: the value 1 stands where the table expects text, and neither upper
  // case nor the [Tls] spelling makes a key unknown.
  EXPECT_TRUE(unknownKeys(parse("OLVANE_PUBLIC_ENDPOINT = 1\n[Tls]\nInsecure = true\n")).empty());
}

// Guards rows added later: each key must change exactly its own field, never another's.
TEST(Keys, NoTwoKeysShareAField) {
  std::set<std::string> names;
  std::vector<Settings> changed;
  for (const Key& key : keys()) {
    // Names are compared in the form KeyOf gives them, so two rows whose names come out equal
    // there count as one key listed twice.
    EXPECT_TRUE(names.insert(SettingsTree::KeyOf(key.name)).second) << "listed twice: " << key.name;
    std::string value;
    // The type of the fallback picks a value that must differ from it: quoted text, the opposite
    // flag, or the number plus 7, so a fallback of 300 is tested with 307. A further alternative
    // in the variant needs a case here, or value stays empty and the TOML line has nothing after
    // its equals sign.
    switch (key.fallback.index()) {
      case 0: value = "\"not the default\""; break;
      case 1: value = std::get<1>(key.fallback) ? "false" : "true"; break;
      case 2: value = std::to_string(std::get<2>(key.fallback) + 7); break;
    }
    const std::string name(key.name);
    const auto dot = name.find('.');
    // A dotted name is split at its first dot into a table and a key: tls.insecure becomes the
    // line [tls] followed by insecure = true.
    const std::string toml = dot == std::string::npos
                                 ? name + " = " + value + "\n"
                                 : "[" + name.substr(0, dot) + "]\n" + name.substr(dot + 1) + " = " + value + "\n";
    const Settings read = settingsFrom(parse(toml));
    EXPECT_FALSE(read == defaults()) << key.name << " changes no field";
    // Each text sets one key, so two equal results mean that two rows wrote the same value into
    // the same field.
    for (const Settings& other : changed) EXPECT_FALSE(read == other) << key.name << " fills another key's field";
    changed.push_back(read);
  }
}

TEST(Keys, DefaultApplyOnlyToAbsentKeys) {
  struct Case {
    const char* toml;
    std::int64_t maxInstances;
    std::int64_t refresh;
    bool insecure;
  };
  // The empty text shows the defaults themselves: 16, 300 and false. In the third case the text
  // "0x10" is read as 16, the float 2.0 as 2 and "TRUE" as true, while the unreadable flag in the
  // last case gives false.
  const Case cases[] = {
      {"", 16, 300, false},
      // Present but 0, or unreadable as a number: the value counts, not the default.
      {"max_instances = 0\nlb_cookie_refresh_interval = \"soon\"\n", 0, 0, false},
      {"max_instances = \"0x10\"\nlb_cookie_refresh_interval = 2.0\n[tls]\ninsecure = \"TRUE\"\n", 16, 2, true},
      {"[tls]\ninsecure = \"yes please\"\n", 16, 300, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    const Settings read = settingsFrom(parse(c.toml));
    EXPECT_EQ(read.maxInstances, c.maxInstances);
    EXPECT_EQ(read.lbCookieRefreshInterval, c.refresh);
    EXPECT_EQ(read.tls.insecure, c.insecure);
  }
  // A tree that was never parsed holds no keys and must behave like the empty text above.
  EXPECT_TRUE(settingsFrom(SettingsTree{}) == defaults());
}

TEST(Keys, UnknownKeysAreTheOnesTheTableLacks) {
  const SettingsTree tree = parse(R"(
Max_Instance = 4
max_instances = 4
API_CA_CRT = "pem"
[tls]
insecur = true
insecure = true
[other]
x = 1
)");
  // The result is in lower case, dotted and sorted: other.x comes before tls.insecur although the
  // text has them the other way round. The correctly spelled neighbours must not appear.
  EXPECT_EQ(unknownKeys(tree), (std::vector<std::string>{"max_instance", "other.x", "tls.insecur"}));
}

}  // namespace
}  // namespace settings
