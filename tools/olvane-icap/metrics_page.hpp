#pragma once
// The daemon's /metrics page: what the exchange report and the connection counters hold,
// the sessions known and their state file's failed writes, the stored certificate's expiry and the audit events dropped, in
// the Prometheus text format. Rendered at each scrape.

#include <optional>
#include <string>

#include "audit/trail.hpp"
#include "connection_metrics.hpp"
#include "control/cred_cache.hpp"
#include "exchange_report.hpp"
#include "sessionstate/state_file.hpp"

namespace icapd {

struct MetricsSources {
  const ExchangeMetrics& exchanges;
  const ConnectionMetrics& connections;
  const control::CredCache& sessions;
  std::string certificateFile;  // read at each scrape: a renewal shows at once
  const audit::Trail* trail;    // null without audit events
  const sessionstate::StateWriter* sessionState = nullptr;  // null without a state file
};

std::string renderMetrics(const MetricsSources& sources);

// The notAfter of the first certificate in the PEM file, in seconds since the epoch;
// nullopt when there is none that can be read.
std::optional<long long> certificateExpiry(const std::string& file);

}  // namespace icapd
