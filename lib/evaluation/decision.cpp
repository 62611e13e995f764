/*
 * Turns an intercepted request into a verdict and, where one is reached, the login data needed to
 * act on it. The User-Agent yields the session, the session its services, the URI the candidate
 * services, and the body the placeholder that singles out one of them. Only then is a client
 * looked up and the body matched by its format. The first step that fails sets the verdict.
 */
#include "evaluation/decision.hpp"

#include "evaluation/candidates.hpp"
#include "evaluation/matcher.hpp"
#include "logging/logging.hpp"

namespace evaluation {

namespace {

using localframe::kBlankSessionMark;

std::string_view headerValue(const std::map<std::string, std::string>& headers, const std::string& name) {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string_view{} : std::string_view{it->second};
}

}  // namespace

std::optional<std::string> sessionFromUserAgent(std::string_view userAgent) {
  const size_t mark = userAgent.find(kBlankSessionMark);
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view sessionID = userAgent.substr(mark + kBlankSessionMark.size());
  // Writing M for the mark, "agentM42" gives "42", while "agentM4M2" is refused because the id
  // would be ambiguous. A mark at the very end gives an empty id, not nullopt.
  if (sessionID.find(kBlankSessionMark) != std::string_view::npos) return std::nullopt;
  return std::string(sessionID);
}

Decision decide(const localframe::Request& request, const control::CredCache& sessions, const ClientRegistry& clients) {
  logging::Debugf("Parsing..");
  std::optional<std::string> sessionID = sessionFromUserAgent(headerValue(request.headers, "User-Agent"));
  if (!sessionID) {
    logging::Debugf("Invalid session, rejecting");
    return {Verdict::noSession};
  }
  // `candidates` will hold pointers into `services`, so it must stay in scope for as long as
  // `service` is used.
  const auto [services, found] = sessions.GetCredentials(*sessionID);
  if (!found) {
    logging::Debugf("Unknown session, rejecting");
    return {Verdict::unknownSession};
  }
  const std::optional<Candidates> candidates = selectCandidates(request.uri, services);
  if (!candidates) {
    logging::Debugf("Skipping url {}", request.uri);
    return {Verdict::noMatchingService};
  }
  if (candidates->keys.empty()) return {Verdict::noMatchingService};

  std::string placeholder = getMatchingRandomString(request.body, candidates->keys);
  if (placeholder.empty()) {
    logging::Debugf("No match");
    return {Verdict::noPlaceholder};
  }
  logging::Debugf("Password match?");
  const std::optional<control::Announcer> announcer = sessions.announcer(*sessionID);
  std::shared_ptr<control::SessionResolver> client = announcer ? clients.findClient(*announcer) : nullptr;
  std::string instance = announcer ? announcer->serviceInstance.instance : std::string();
  // Looked up before `placeholder` is moved into the Login; after that move only login.placeholder
  // may be read.
  const model::WebServiceObject& service = *candidates->records.at(placeholder);
  Login login{std::move(*sessionID), std::move(placeholder), nullptr, std::move(client),
              request.uri, service.Address, std::move(instance)};
  if (!login.client) {
    logging::Debugf("No match");
    // This verdict carries the Login too, with `kind` still null because the body has not yet been
    // matched by format.
    return {Verdict::noConnection, std::move(login)};
  }

  // The earlier search accepted the key anywhere in the body. This match also takes the content
  // type and the service's password property into account, so it can still turn the request down.
  login.kind = matchPlaceholder(headerValue(request.headers, "Content-Type"), request.body,
                                service.LoginRequestPasswordProperty, login.placeholder);
  if (login.kind == nullptr) {
    logging::Debugf("..nevermind, no match");
    return {Verdict::noPlaceholder};
  }
  return {Verdict::login, std::move(login)};
}

}  // namespace evaluation
