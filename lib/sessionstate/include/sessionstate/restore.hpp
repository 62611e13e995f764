#pragma once
// Which of the sessions read at start are restored. Only the platform's close ends a
// session, and a close is most likely missed exactly while the daemon is down; without a
// bound every missed close would be carried into every later run. Within one run nothing
// expires a session.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "control/cred_cache.hpp"

namespace sessionstate {

struct RestorePolicy {
  std::chrono::system_clock::time_point now;
  std::chrono::seconds maxAge;  // zero: no bound
  std::vector<std::string> enabledServices;
};

struct Restored {
  std::vector<control::StoredSession> kept;
  std::size_t tooOld = 0;
  std::size_t serviceDisabled = 0;
};

// Drops the sessions announced longer than maxAge ago and those announced by a service
// that is not enabled (a session with no recorded announcer is kept). A session with no
// announcement time (a file of an earlier release) counts as announced now.
Restored selectRestored(std::vector<control::StoredSession> sessions, const RestorePolicy& policy);

}  // namespace sessionstate
