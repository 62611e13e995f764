#include "evaluation/evaluation.hpp"

#include "evaluation/decision.hpp"
#include "evaluation/substitution.hpp"

namespace evaluation {

boost::asio::awaitable<Reply> evaluate(localframe::Request request, const control::CredCache& sessions,
                                       const ClientRegistry& clients) {
  std::optional<Login> login = decide(request, sessions, clients);
  if (!login) co_return kLeaveUnchanged;
  co_return co_await substitute(std::move(*login), std::move(request.body));
}

}  // namespace evaluation
