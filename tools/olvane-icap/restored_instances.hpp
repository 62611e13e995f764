#pragma once
// The service instances that announced the sessions restored at start. A handed-over
// socket is served once each of them has a control connection up, or can no longer get
// one in time: its service's supervisor has learned that the service no longer has it
// (gone), or could not resolve the service's instances (nothing of that service connects
// before its next resolution). The supervisors report on their strands while the wait
// reads on the pool, hence the lock.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "control/session_resolver.hpp"
#include "evaluation/client_registry.hpp"
#include "supervisor/connect.hpp"

namespace icapd {

class RestoredInstances {
 public:
  // Where the restored sessions' instances stand; each counts once, in the first group
  // that applies.
  struct Tally {
    std::size_t connected = 0;   // a control connection to it is up
    std::size_t gone = 0;        // its service no longer has it
    std::size_t unresolved = 0;  // its service's instances could not be resolved
    std::size_t awaited = 0;     // it can still come

    bool operator==(const Tally&) const = default;
  };

  explicit RestoredInstances(std::vector<control::ServiceInstance> announcers);
  RestoredInstances(const RestoredInstances&) = delete;
  RestoredInstances& operator=(const RestoredInstances&) = delete;

  bool empty() const { return count_ == 0; }
  // What the supervisor of `service` learned about its instances.
  void learned(const std::string& service, const supervisor::InstancesKnown& known);
  Tally tally(const evaluation::ClientRegistry& clients) const;

 private:
  enum class Standing { awaited, gone, unresolved };
  struct Entry {
    control::ServiceInstance instance;
    Standing standing = Standing::awaited;
  };

  const std::size_t count_;
  mutable std::mutex m_;  // guards the fields below; never held while the registry is asked
  std::vector<Entry> entries_;
  std::vector<std::string> resolvedServices_;  // those whose instances were resolved at least once
};

// The log line that says what the wait ended on, e.g. "Serving the socket after waiting
// 85 ms for the restored sessions' 2 instances: 1 connected, 1 gone".
std::string describeWait(const RestoredInstances::Tally& tally, std::chrono::milliseconds waited,
                         std::chrono::seconds bound);

}  // namespace icapd
