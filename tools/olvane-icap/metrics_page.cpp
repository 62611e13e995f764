/*
 * Turns the daemon's live counters into one Prometheus text page. The renderer walks its sources
 * in a fixed order, opening each metric family on a single page object before adding that family's
 * samples, then returns the accumulated text. Values are read one after another rather than under
 * a common lock, so figures on one page can be moments apart. The certificate's expiry comes from
 * disk on each rendering, through a helper that reports failure as an absent value.
 */
#include "metrics_page.hpp"

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "metrics/exposition.hpp"
#include "platformlog/platformlog.hpp"
#include "rsyslog/rsyslog.hpp"
#include "pki/x509.hpp"

namespace icapd {

// A missing file, a file without a certificate and an end date that does not convert give the same
// empty result, so a scrape goes on without this value.
std::optional<long long> certificateExpiry(const std::string& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream pem;
  pem << in.rdbuf();
  const auto certificates = pki::ParseCertificatesPEM(pem.str());
  if (certificates.empty()) return std::nullopt;
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(certificates.front().get()), &tm) != 1) return std::nullopt;
  // The converted fields are in UTC, hence timegm: mktime would shift the result by the host's
  // time zone. An end of 2030-01-01 00:00:00 UTC gives 1893456000.
  return static_cast<long long>(timegm(&tm));
}

std::string renderMetrics(const MetricsSources& s) {
  metrics::Page page;
  page.family("olvane_exchanges_total", "counter", "Exchanges on the local socket, by how they ended.");
  // The index doubles as the enum value, so the outcomes must be numbered from 0 without gaps.
  // Outcomes still at zero get a sample too.
  for (std::size_t i = 0; i < kExchangeOutcomes; ++i)
    page.sample("olvane_exchanges_total", {{"outcome", outcomeLabel(static_cast<ExchangeOutcome>(i))}},
                s.exchanges.outcomes[i].value());

  page.family("olvane_exchange_duration_seconds", "histogram",
              "Time from accepting a local socket connection to its reply written.");
  page.histogram("olvane_exchange_duration_seconds", {}, s.exchanges.exchangeLatency.snapshot());
  page.family("olvane_resolve_duration_seconds", "histogram",
              "Time a login waited for its password from the announcing instance.");
  page.histogram("olvane_resolve_duration_seconds", {}, s.exchanges.resolveLatency.snapshot());

  page.family("olvane_control_connection_up", "gauge", "1 while the control connection is registered, else 0.");
  // The connections are walked once per family, because the text format wants a family's samples
  // together under its header; one shared loop would interleave the three.
  s.connections.forEach([&](const ConnectionMetrics::Instance& c) {
    page.sample("olvane_control_connection_up", {{"service", c.service}, {"instance", c.instance}}, c.up.value());
  });
  page.family("olvane_control_connection_attempts_total", "counter", "Control connection attempts.");
  s.connections.forEach([&](const ConnectionMetrics::Instance& c) {
    page.sample("olvane_control_connection_attempts_total", {{"service", c.service}, {"instance", c.instance}},
                c.attempts.value());
  });
  page.family("olvane_control_connection_failures_total", "counter",
              "Control connection attempts that did not connect and register.");
  s.connections.forEach([&](const ConnectionMetrics::Instance& c) {
    page.sample("olvane_control_connection_failures_total", {{"service", c.service}, {"instance", c.instance}},
                c.failures.value());
  });

  page.family("olvane_sessions_known", "gauge", "Container sessions announced and not closed.");
  page.sample("olvane_sessions_known", {}, static_cast<std::uint64_t>(s.sessions.sessionCount()));

  page.family("olvane_session_state_write_failures_total", "counter",
              "Writes of the session state file that failed (each is retried).");
  // Without a state file the sample is 0 instead of absent, so the series exists either way.
  page.sample("olvane_session_state_write_failures_total", {},
              s.sessionState ? s.sessionState->writeFailures() : std::uint64_t{0});

  page.family("olvane_session_state_sessions_left_out", "gauge",
              "Sessions left out of the last session state file written: it would have exceeded the size a start reads.");
  page.sample("olvane_session_state_sessions_left_out", {},
              static_cast<std::uint64_t>(s.sessionState ? s.sessionState->sessionsLeftOut() : 0));

  page.family("olvane_certificate_expiry_timestamp_seconds", "gauge",
              "End of the stored client certificate's validity, in seconds since the epoch.");
  // No sample when the expiry is unknown: a 0 would read as a certificate that ended in 1970.
  if (auto expiry = certificateExpiry(s.certificateFile))
    page.sample("olvane_certificate_expiry_timestamp_seconds", {}, static_cast<std::int64_t>(*expiry));

  page.family("olvane_audit_events_dropped_total", "counter",
              "Audit events dropped: their queue was full, or the audit connection could not deliver them.");
  // Adds two separate places of loss: 3 events dropped by the trail and 2 lost on the connection
  // show as 5.
  page.sample("olvane_audit_events_dropped_total", {},
              s.trail ? s.trail->dropped() + rsyslog::auditEventsLost() : std::uint64_t{0});
  page.family("olvane_log_lines_dropped_total", "counter",
              "Log lines dropped by a sink: its queue was full, or (syslog) the line could not be delivered.");
  page.sample("olvane_log_lines_dropped_total", {{"sink", "stderr"}}, platformlog::Dropped());
  page.sample("olvane_log_lines_dropped_total", {{"sink", "syslog"}}, rsyslog::eventLinesDropped());
  return page.text();
}

}  // namespace icapd
