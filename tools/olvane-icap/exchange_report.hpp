#pragma once
// The one place that learns how each exchange on the local socket ended: it counts the
// outcome and the latencies for the metrics and, for every login that reached the
// password step, writes an audit event. It wraps the evaluation steps the local socket
// server calls, so neither the server nor the evaluation knows of metrics or audit.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "audit/trail.hpp"
#include "control/cred_cache.hpp"
#include "evaluation/client_registry.hpp"
#include "evaluation/decision.hpp"
#include "local_socket_server.hpp"
#include "metrics/instruments.hpp"

namespace icapd {

enum class ExchangeOutcome {
  noSession,
  unknownSession,
  noMatchingService,
  noPlaceholder,
  noConnection,
  substituted,
  resolveFailed,
  timedOut,
  peerGone,  // the login's peer hung up before its password was asked for
  malformedFrame,
  bodyTooLarge,  // last: kExchangeOutcomes counts up to it
};
inline constexpr std::size_t kExchangeOutcomes = static_cast<std::size_t>(ExchangeOutcome::bodyTooLarge) + 1;

// The label value the metrics give an outcome: "no_session", "substituted", ...
std::string_view outcomeLabel(ExchangeOutcome outcome);

struct ExchangeMetrics {
  std::array<metrics::Counter, kExchangeOutcomes> outcomes;  // by ExchangeOutcome
  metrics::LatencyHistogram exchangeLatency;  // accept to reply written
  metrics::LatencyHistogram resolveLatency;   // the resolve round trip of a login

  metrics::Counter& operator[](ExchangeOutcome outcome) { return outcomes[static_cast<std::size_t>(outcome)]; }
};

class ExchangeReport {
 public:
  // trail: null when audit events are not sent. Both outlive the report.
  ExchangeReport(ExchangeMetrics& metrics, audit::Trail* trail, std::string proxyHost);

  // The decision's outcome counted (and a login without connection audited); the login to
  // substitute, if any.
  std::optional<evaluation::Login> decided(evaluation::Decision decision);
  // A login's resolve and substitution, counted and audited.
  void resolved(const evaluation::Login& login, const common::Result<secret::Bytes>& result,
                std::chrono::nanoseconds took);
  // A login dropped because its peer had hung up: counted, never audited (no password was
  // asked for).
  void peerGone(const evaluation::Login& login);
  // The end of an exchange.
  void finished(std::optional<FrameFault> fault, std::chrono::nanoseconds took);

 private:
  void audit(const evaluation::Login& login, audit::Outcome outcome, std::string failure = {});

  ExchangeMetrics& metrics_;
  audit::Trail* trail_;
  const std::string proxyHost_;
};

// The evaluator the local socket server runs: the evaluation's decision and substitution,
// each reported. sessions, clients and report outlive the server.
Evaluator reportingEvaluator(const control::CredCache& sessions, const evaluation::ClientRegistry& clients,
                             ExchangeReport& report);

}  // namespace icapd
