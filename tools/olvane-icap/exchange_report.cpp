/*
 * Hooks an ExchangeReport into the callbacks of an Evaluator, so that outcomes are counted as the
 * server works through an exchange. A verdict other than login is counted when decided; a login is
 * counted later, by resolved or by peerGone, and a frame that did not decode is counted in
 * finished. These paths exclude one another, so an exchange adds to at most one outcome. Calls
 * come from the accept thread and from coroutines, so anything added here must bear concurrent
 * use.
 */
#include "exchange_report.hpp"

#include "evaluation/substitution.hpp"

namespace icapd {
namespace {

using Clock = std::chrono::steady_clock;

// decided hands a login on before it gets here, so the login case only completes the switch.
ExchangeOutcome outcomeOf(evaluation::Verdict verdict) {
  using enum evaluation::Verdict;
  switch (verdict) {
    case noSession: return ExchangeOutcome::noSession;
    case unknownSession: return ExchangeOutcome::unknownSession;
    case noMatchingService: return ExchangeOutcome::noMatchingService;
    case noPlaceholder: return ExchangeOutcome::noPlaceholder;
    case noConnection: return ExchangeOutcome::noConnection;
    case login: break;
  }
  return ExchangeOutcome::substituted;  // not counted until the resolve ends
}

// A coroutine of its own, not a capturing lambda: its frame holds what it uses.
boost::asio::awaitable<evaluation::Reply> reportedSubstitution(ExchangeReport& report, evaluation::Login login,
                                                               std::string body) {
  const evaluation::Login named = login;  // the substitution takes the login; the report names it
  const Clock::time_point start = Clock::now();
  common::Result<secret::Bytes> result = co_await evaluation::substitute(std::move(login), std::move(body));
  // Reported before the bytes are moved out below, while result still shows how the resolve went.
  // The time covers the whole substitute call, and the reply is not yet written, so a substituted
  // outcome does not mean that the peer received it.
  report.resolved(named, result, Clock::now() - start);
  // The error goes no further than the report; the server sees only a reply that leaves the body
  // alone.
  if (!result) co_return evaluation::kLeaveUnchanged;
  co_return std::move(*result);
}

}  // namespace

std::string_view outcomeLabel(ExchangeOutcome outcome) {
  switch (outcome) {
    case ExchangeOutcome::noSession: return "no_session";
    case ExchangeOutcome::unknownSession: return "unknown_session";
    case ExchangeOutcome::noMatchingService: return "no_matching_service";
    case ExchangeOutcome::noPlaceholder: return "no_placeholder";
    case ExchangeOutcome::noConnection: return "no_connection";
    case ExchangeOutcome::substituted: return "substituted";
    case ExchangeOutcome::resolveFailed: return "resolve_failed";
    case ExchangeOutcome::timedOut: return "timed_out";
    case ExchangeOutcome::peerGone: return "peer_gone";
    case ExchangeOutcome::malformedFrame: return "malformed_frame";
    case ExchangeOutcome::bodyTooLarge: return "body_too_large";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "unknown";
}

ExchangeReport::ExchangeReport(ExchangeMetrics& metrics, audit::Trail* trail, std::string proxyHost)
    : metrics_(metrics), trail_(trail), proxyHost_(std::move(proxyHost)) {}

std::optional<evaluation::Login> ExchangeReport::decided(evaluation::Decision decision) {
  if (decision.verdict == evaluation::Verdict::login) return std::move(decision.login);
  metrics_[outcomeOf(decision.verdict)].add();
  // The audit event names the login, so a decision with this verdict must carry one as well. The
  // other verdicts counted here leave no event.
  if (decision.verdict == evaluation::Verdict::noConnection) audit(*decision.login, audit::Outcome::noConnection);
  return std::nullopt;
}

void ExchangeReport::resolved(const evaluation::Login& login, const common::Result<secret::Bytes>& result,
                              std::chrono::nanoseconds took) {
  // Observed ahead of the branches, so failed and timed-out resolves weigh in the latency too.
  metrics_.resolveLatency.observe(took);
  if (result) {
    metrics_[ExchangeOutcome::substituted].add();
    audit(login, audit::Outcome::substituted);
  } else if (result.error().kind == control::resolveTimedOut()) {
    metrics_[ExchangeOutcome::timedOut].add();
    audit(login, audit::Outcome::timedOut, result.error().message);
  } else {
    metrics_[ExchangeOutcome::resolveFailed].add();
    audit(login, audit::Outcome::resolveFailed, result.error().message);
  }
}

void ExchangeReport::peerGone(const evaluation::Login&) { metrics_[ExchangeOutcome::peerGone].add(); }

void ExchangeReport::finished(std::optional<FrameFault> fault, std::chrono::nanoseconds took) {
  // A fault means that decide never ran, so nothing has been counted yet. Without one, only the
  // time is added.
  if (fault)
    metrics_[*fault == FrameFault::bodyTooLarge ? ExchangeOutcome::bodyTooLarge : ExchangeOutcome::malformedFrame].add();
  metrics_.exchangeLatency.observe(took);
}

void ExchangeReport::audit(const evaluation::Login& login, audit::Outcome outcome, std::string failure) {
  // Callers count before they audit, so the metrics are the same with or without a trail.
  if (!trail_) return;
  trail_->record({std::chrono::system_clock::now(), proxyHost_, login.sessionID, login.serviceAddress, login.uri,
                  login.instance, outcome, std::move(failure)});
}

Evaluator reportingEvaluator(const control::CredCache& sessions, const evaluation::ClientRegistry& clients,
                             ExchangeReport& report) {
  Evaluator evaluator;
  evaluator.decide = [&sessions, &clients, &report](const DecodedRequest& request) {
    return report.decided(evaluation::decide(request, sessions, clients));
  };
  evaluator.substitute = [&report](evaluation::Login login, std::string body) {
    return reportedSubstitution(report, std::move(login), std::move(body));
  };
  // The Evaluator's defaults for peerGone and finished do nothing: without these two assignments
  // hang-ups and frame faults would go uncounted and exchange times unobserved.
  evaluator.peerGone = [&report](const evaluation::Login& login) { report.peerGone(login); };
  evaluator.finished = [&report](std::optional<FrameFault> fault, std::chrono::nanoseconds took) {
    report.finished(fault, took);
  };
  return evaluator;
}

}  // namespace icapd
