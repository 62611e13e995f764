/*
 * Tracks, per restored instance, what its service's resolutions said, and combines that with the
 * live client registry when asked for a tally. Reports update the standings under the lock; a
 * tally works on a copy of them, and its counts are then worded as one log line.
 */
#include "restored_instances.hpp"

#include <algorithm>
#include <utility>

#include "common/format.hpp"

namespace icapd {

RestoredInstances::RestoredInstances(std::vector<control::ServiceInstance> announcers) : count_(announcers.size()) {
  entries_.reserve(announcers.size());
  for (control::ServiceInstance& instance : announcers) entries_.push_back({std::move(instance)});
}

// A resolution replaces what an earlier one said; a failed one changes nothing for a
// service already resolved, whose supervisor keeps connecting the instances it knows.
void RestoredInstances::learned(const std::string& service, const supervisor::InstancesKnown& known) {
  std::lock_guard lock(m_);
  const bool resolvedBefore =
      std::find(resolvedServices_.begin(), resolvedServices_.end(), service) != resolvedServices_.end();
  if (!known && resolvedBefore) return;
  // Recorded even when the resolved list is empty: the service's entries then become gone, and a
  // later failure no longer turns them into unresolved.
  if (known && !resolvedBefore) resolvedServices_.push_back(service);
  for (Entry& entry : entries_) {
    if (entry.instance.service != service) continue;
    if (!known) {
      entry.standing = Standing::unresolved;
      continue;
    }
    const bool present = std::find(known->begin(), known->end(), entry.instance.instance) != known->end();
    // Not final: an instance that reappears in a later resolution goes from gone back to awaited.
    entry.standing = present ? Standing::awaited : Standing::gone;
  }
}

RestoredInstances::Tally RestoredInstances::tally(const evaluation::ClientRegistry& clients) const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(m_);
    entries = entries_;
  }
  Tally tally;
  for (const Entry& entry : entries) {
    // A live connection outranks the recorded standing, so an instance marked gone but still
    // connected counts as connected.
    if (clients.findClient(control::Announcer{{}, entry.instance}) != nullptr) ++tally.connected;
    else if (entry.standing == Standing::gone) ++tally.gone;
    else if (entry.standing == Standing::unresolved) ++tally.unresolved;
    else ++tally.awaited;
  }
  return tally;
}

std::string describeWait(const RestoredInstances::Tally& tally, std::chrono::milliseconds waited,
                         std::chrono::seconds bound) {
  const std::size_t total = tally.connected + tally.gone + tally.unresolved + tally.awaited;
  std::string text = fmt::format("Serving the socket after waiting {} ms for the restored sessions' {} instances:",
                                 waited.count(), total);
  // Changes to a comma only after a part is written, so skipped zero counts leave no stray
  // separator: 1 connected, 0 gone and 1 awaited with a 3 s bound end the line in "1 connected, 1
  // not connected within 3 s".
  const char* separator = " ";
  const auto part = [&](std::size_t count, const std::string& what) {
    if (count == 0) return;
    text += fmt::format("{}{} {}", separator, count, what);
    separator = ", ";
  };
  part(tally.connected, "connected");
  part(tally.gone, "gone");
  part(tally.unresolved, "of services whose instances could not be resolved");
  part(tally.awaited, fmt::format("not connected within {} s", bound.count()));
  return text;
}

}  // namespace icapd
