#pragma once
// What the platform answers to the daemon's requests, decided without any I/O.

#include <boost/json.hpp>

#include <optional>

#include "control/protocol.hpp"
#include "options.hpp"
#include "platform.hpp"
#include "pki.hpp"

namespace sim {

// The reply to a registration, or none when the instance is told to stay silent.
// `note` receives what the state document records about the decision.
std::optional<control::RegistrationReply> AnswerRegistration(const control::RegistrationRequest& request,
                                                          const Behaviour& behaviour, const Options& options,
                                                          const Authority& authority, const IssueOptions& issue,
                                                          boost::json::object& note);

// The reply to a resolve request from the sessions of the instance's service that the
// request came to (`instance` may be gone), or none when the instance is told to stay silent.
std::optional<control::ResolveSessionReply> AnswerResolve(const control::ResolveSessionRequest& request,
                                                       const Instance* instance, const std::string& endpoint);

}  // namespace sim
