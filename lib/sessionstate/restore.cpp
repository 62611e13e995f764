/*
 * Sorts out the sessions read at start by age and then by announcing service, keeping their order
 * and counting a dropped session once, under the first test it fails.
 */
#include "sessionstate/restore.hpp"

#include <algorithm>
#include <utility>

namespace sessionstate {

Restored selectRestored(std::vector<control::StoredSession> sessions, const RestorePolicy& policy) {
  Restored restored;
  restored.kept.reserve(sessions.size());
  for (control::StoredSession& session : sessions) {
    // Comes before the age test, which would otherwise drop it as decades old.
    if (session.announced == std::chrono::system_clock::time_point{}) session.announced = policy.now;
    if (policy.maxAge.count() > 0 && policy.now - session.announced > policy.maxAge) {
      ++restored.tooOld;
      continue;
    }
    if (session.announcer && std::find(policy.enabledServices.begin(), policy.enabledServices.end(),
                                       session.announcer->service) == policy.enabledServices.end()) {
      ++restored.serviceDisabled;
      continue;
    }
    restored.kept.push_back(std::move(session));
  }
  return restored;
}

}  // namespace sessionstate
