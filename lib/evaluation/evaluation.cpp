/*
 * Decides first and suspends only for a login; other verdicts and a failed resolve leave the body
 * unchanged.
 */
#include "evaluation/evaluation.hpp"

#include "evaluation/decision.hpp"
#include "evaluation/substitution.hpp"

namespace evaluation {

boost::asio::awaitable<Reply> evaluate(localframe::Request request, const control::CredCache& sessions,
                                       const ClientRegistry& clients) {
  Decision decision = decide(request, sessions, clients);
  // noConnection also carries a login, without client or kind, so the verdict is tested.
  if (decision.verdict != Verdict::login) co_return kLeaveUnchanged;
  common::Result<secret::Bytes> substituted = co_await substitute(std::move(*decision.login), std::move(request.body));
  if (!substituted) co_return kLeaveUnchanged;
  co_return std::move(*substituted);
}

}  // namespace evaluation
