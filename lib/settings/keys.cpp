/*
 * Turns a parsed settings tree into the typed Settings through one table, whose entries tie a
 * key's name to the field it fills, its fallback, its description and, for numbers, a range.
 * Building the settings walks the table and takes each field from the tree where its key is set,
 * and from the fallback otherwise; the defaults are the same walk over an empty tree. Nothing here
 * returns an error: numbers pulled into range and keys without an entry are listed by two separate
 * checks over the same table.
 */
#include "settings/keys.hpp"

#include <algorithm>

namespace settings {
namespace {

// Intervals in seconds stop at 365 days: far beyond any useful setting, and far below
// what a duration in nanoseconds added to a clock reading can hold.
constexpr std::int64_t kYearSeconds = 365 * 24 * 3600;

// Each description opens the key's entry in the settings table of docs/configuration.md (which may say
// more); the settings tests hold the two together.
constexpr Key kKeys[] = {
    {"olvane_public_endpoint", at<&Settings::olvanePublicEndpoint>, "",
     "Base URL of the platform's public interface."},
    {"API_CA_CRT", at<&Settings::apiCaCrt>, "",
     "PEM certificate(s) of the CA behind the platform's server certificates, trusted for the control "
     "connections, the certificate check and the HA status documents."},
    {"auth_credentials_client_id", at<&Settings::authCredentialsClientId>, "",
     "Client id sent with every registration."},
    {"auth_credentials_client_secret", at<&Settings::authCredentialsClientSecret>, "",
     "Client secret sent with every registration."},
    {"web_proxy_name", at<&Settings::webProxyName>, "",
     "Name of this proxy; the certificate request's subject is OU=Olvane ICAP, CN=<name>/<host name>."},
    {"certificate_file", at<&Settings::certificateFile>, "", "PEM file of the daemon's TLS client certificate."},
    {"private_key_file", at<&Settings::privateKeyFile>, "",
     "PEM file of the matching private key (PKCS#8), written with mode 0600."},
    {"olvane_rdp_proxy_enabled", at<&Settings::olvaneRdpProxyEnabled>, false,
     "Keep control connections to the rdp-proxy service."},
    {"olvane_instance_rdp_proxy_endpoint", at<&Settings::olvaneInstanceRdpProxyEndpoint>, "",
     "WebSocket URL (wss://...) of the rdp-proxy control endpoint."},
    {"olvane_rdp_mitm_enabled", at<&Settings::olvaneRdpMitmEnabled>, false,
     "Keep control connections to the rdp-mitm service."},
    {"olvane_instance_rdp_mitm_endpoint", at<&Settings::olvaneInstanceRdpMitmEndpoint>, "",
     "WebSocket URL of the rdp-mitm control endpoint."},
    {"ws_keepalive_interval_sec", at<&Settings::wsKeepaliveIntervalSec>, 0, {0, kYearSeconds},
     "Seconds between keepalive pings on each control connection; an instance that stops answering is "
     "dropped and reconnected."},
    {"target_blacklist", at<&Settings::targetBlacklist>, "", "Comma-separated IPv4/IPv6 addresses and CIDR blocks."},
    {"enable_ha_mode", at<&Settings::enableHaMode>, false,
     "Find the instances behind the load balancer and keep one control connection per instance, "
     "re-resolving and verifying them."},
    {"known_lb_cookies", at<&Settings::knownLbCookies>, "",
     "Names of the load balancer's cookies, separated by commas without blanks (names are compared exactly)."},
    {"max_instances", at<&Settings::maxInstances>, 16, {0, 1024},
     "Most instances looked for per service in HA mode (a value of 0 means 0)."},
    {"lb_cookie_refresh_interval", at<&Settings::lbCookieRefreshInterval>, 300, {0, kYearSeconds},
     "Seconds between refreshes of the load-balancer cookies in HA mode."},
    {"metrics_listen_address", at<&Settings::metricsListenAddress>, "",
     "host:port on which /metrics serves the daemon's metrics in the Prometheus text format; empty: no metrics."},
    {"metrics_allow_remote", at<&Settings::metricsAllowRemote>, false,
     "Allow metrics_listen_address to be an address other than loopback."},
    {"session_state_file", at<&Settings::sessionStateFile>, "/opt/olvane/state/sessions",
     "File in which the announced sessions are kept across restarts of the daemon; empty: they are not kept."},
    {"session_state_max_age_days", at<&Settings::sessionStateMaxAgeDays>, 7, {0, 3650},
     "Days after its announcement beyond which a session is not restored at start; 0: every session is restored."},
    {"tls.insecure", in<&Settings::tls, &TlsSettings::insecure>, false,
     "Skip verification of server certificates on every outgoing TLS connection."},
    {"tls.trust_anchors_file", in<&Settings::tls, &TlsSettings::trustAnchorsFile>, "",
     "PEM bundle that replaces the system trust store in the general HTTPS client settings."},
    {"shared.send_regular_events_to_stdout", in<&Settings::shared, &SharedSettings::sendRegularEventsToStdout>,
     false, "Keep writing log lines to standard error after the settings are read."},
    {"shared.send_regular_events_to_syslog", in<&Settings::shared, &SharedSettings::sendRegularEventsToSyslog>,
     false,
     "Forward log lines to syslog: tag NERIN-OLVANE, facility daemon, each line prefixed with OLVANE-WEB-PROXY."},
    {"shared.syslog_protocol", in<&Settings::shared, &SharedSettings::syslogProtocol>, "",
     "Transport to the syslog server, such as udp or tcp."},
    {"shared.syslog_address", in<&Settings::shared, &SharedSettings::syslogAddress>, "",
     "host:port of the syslog server."},
    {"shared.send_audit_events_to_syslog", in<&Settings::shared, &SharedSettings::sendAuditEventsToSyslog>, false,
     "Send an audit event for every login request that reaches the password step over a connection to syslog "
     "(tag NERIN-OLVANE-AUDIT)."},
    {"shared.audit_event_format", in<&Settings::shared, &SharedSettings::auditEventFormat>, "",
     "cef writes the audit events in CEF (needs shared.syslog_protocol); anything else, plain syslog lines of "
     "key=value pairs."},
};

// A present number, read leniently and clamped to its key's range.
std::int64_t numberOf(const Key& key, const SettingsTree& tree) {
  // Callers check IsSet first, because GetInt gives 0 for an absent key and the fallback would be
  // lost. Unreadable text gives 0 too: for max_instances, with range 0 to 1024, 5000 becomes 1024,
  // while -5 and "many" both become 0, not the fallback 16. std::clamp requires min not to exceed
  // max.
  return std::clamp(tree.GetInt(key.name), key.range.min, key.range.max);
}

// Present: the lenient conversion of the tree (an unreadable value is the zero value, not
// the default). Absent: the default.
void readInto(Settings& out, const Key& key, const SettingsTree& tree) {
  // Asked separately because the getters return the same zero for a missing key as for an explicit
  // one: session_state_max_age_days = 0 must stay 0 and not become 7.
  const bool present = tree.IsSet(key.name);
  // The index of the field's alternative picks the conversion: 0 text, 1 bool, 2 whole number. The
  // fallback is fetched at the same index, so an entry must give one of its field's kind. A
  // further kind needs its own case, or its fields stay zero.
  switch (key.field.index()) {
    case 0:
      std::get<0>(key.field)(out) = present ? tree.GetString(key.name) : std::string(std::get<0>(key.fallback));
      break;
    case 1:
      std::get<1>(key.field)(out) = present ? tree.GetBool(key.name) : std::get<1>(key.fallback);
      break;
    case 2:
      // A fallback is not clamped, so the table must give one that already lies within the key's
      // range.
      std::get<2>(key.field)(out) = present ? numberOf(key, tree) : std::get<2>(key.fallback);
      break;
  }
}

}  // namespace

std::span<const Key> keys() { return kKeys; }

Settings settingsFrom(const SettingsTree& tree) {
  Settings out;
  // A field without an entry in the table keeps its initial zero, so a new setting needs both a
  // struct member and an entry.
  for (const Key& key : kKeys) readInto(out, key, tree);
  return out;
}

// Uses the same numberOf as settingsFrom, so the reported value is the one the settings hold for
// this tree. max_instances = 5000 gives an entry with the text 5000, the used value 1024 and the
// range; 16 gives none.
std::vector<Clamped> clampedNumbers(const SettingsTree& tree) {
  std::vector<Clamped> clamped;
  for (const Key& key : kKeys) {
    // An absent number takes its fallback, which never went through the clamp, so there is nothing
    // to report.
    if (key.field.index() != 2 || !tree.IsSet(key.name)) continue;
    const std::int64_t used = numberOf(key, tree);
    if (used != tree.GetInt(key.name)) clamped.push_back({key.name, tree.GetString(key.name), used, key.range});
  }
  return clamped;
}

Settings defaults() { return settingsFrom(SettingsTree{}); }

// Whole dotted paths are compared, so a top-level insecure is unknown although tls.insecure is
// known. The result keeps the tree's sorted order.
std::vector<std::string> unknownKeys(const SettingsTree& tree) {
  std::vector<std::string> unknown;
  for (const std::string& name : tree.AllKeys()) {
    // The table's names may contain capitals but the tree's do not: without folding, API_CA_CRT
    // would never match the stored api_ca_crt.
    const bool known = std::any_of(std::begin(kKeys), std::end(kKeys),
                                   [&](const Key& key) { return SettingsTree::KeyOf(key.name) == name; });
    if (!known) unknown.push_back(name);
  }
  return unknown;
}

}  // namespace settings
