#pragma once
// One audit event: a login request that reached the password step (session, service and
// placeholder matched), and what became of it. It names the login but never carries the
// password, the placeholder or the body.

#include <chrono>
#include <string>
#include <string_view>

namespace audit {

enum class Outcome {
  substituted,    // the password was put in place of the placeholder
  resolveFailed,  // the announcing instance gave no password (failure says why)
  timedOut,       // the announcing instance did not answer in time
  noConnection,   // no control connection to the announcing instance
};

// "substituted", "resolve-failed", "timed-out", "no-connection".
std::string_view outcomeName(Outcome outcome);

struct Event {
  std::chrono::system_clock::time_point time;
  std::string proxyHost;       // this proxy's host name
  std::string sessionID;       // the container session
  std::string serviceAddress;  // the matched web service's Address
  std::string requestUri;      // the login request's URI; only scheme, host and path are written
  std::string instance;        // the instance that announced the session
  Outcome outcome = Outcome::substituted;
  std::string failure;  // why the resolve failed; empty otherwise
};

}  // namespace audit
