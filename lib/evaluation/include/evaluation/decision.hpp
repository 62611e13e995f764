#pragma once
// The first half of evaluating a request: which login it is, decided from the request and
// what the daemon knows, the announced sessions and the connected control clients, alone.
// No I/O and no resolve, so every way a request is left unchanged except a failed resolve
// is decided (and logged) here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "evaluation/client_registry.hpp"
#include "evaluation/content_kinds.hpp"
#include "control/cred_cache.hpp"
#include "control/session_resolver.hpp"
#include "localframe/localframe.hpp"

namespace evaluation {

// A login request whose placeholder is to be replaced by the real password.
struct Login {
  std::string sessionID;    // the container session, from the User-Agent mark
  std::string placeholder;  // the first of the session's candidates that the body holds
  const ContentKind* kind;  // what the body was read as, and so how the password is escaped; set for a login
  // The control connection that announced the session, or the one that replaced it.
  std::shared_ptr<control::SessionResolver> client;
  // What the audit trail names the login by.
  std::string uri;             // the request URI
  std::string serviceAddress;  // the matched web service's Address
  std::string instance;        // the announcing instance's identifier, or empty when none is recorded
};

// How the decision ended: every way a body is left unchanged without a resolve, or a login.
enum class Verdict {
  noSession,          // no session mark in the User-Agent
  unknownSession,     // a session the platform has not announced
  noMatchingService,  // none of the session's services matches the URI
  noPlaceholder,      // no placeholder in the body, or not in the password field
  noConnection,       // the placeholder is in the body, but the announcing instance has no connection
  login,              // a login to substitute
};

struct Decision {
  Verdict verdict;
  // Set for a login, and for noConnection (without client, kind read as null: the body is
  // not read for the password field without an instance to ask).
  std::optional<Login> login{};
};

// The login the request is, or why its body is left unchanged.
Decision decide(const localframe::Request& request, const control::CredCache& sessions, const ClientRegistry& clients);

// The session id after the browser's " Session=" mark; nullopt unless the mark occurs
// exactly once.
std::optional<std::string> sessionFromUserAgent(std::string_view userAgent);

}  // namespace evaluation
