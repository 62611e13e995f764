#pragma once
// The evaluation of one request handed over by the proxy adapter: decide which login it
// is (decision.hpp), then put the password in (substitution.hpp).

#include <boost/asio/awaitable.hpp>

#include "evaluation/client_registry.hpp"
#include "evaluation/reply.hpp"
#include "control/cred_cache.hpp"
#include "localframe/localframe.hpp"

namespace evaluation {

// The request is taken by value: the evaluation suspends while the instance answers.
// sessions and clients are the daemon's own and outlive every evaluation.
boost::asio::awaitable<Reply> evaluate(localframe::Request request, const control::CredCache& sessions,
                                       const ClientRegistry& clients);

}  // namespace evaluation
