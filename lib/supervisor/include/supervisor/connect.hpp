#pragma once
// The connection supervisor: per enabled service, one task that keeps a control connection
// to every instance of that service. It learns the instances from the HA resolver (or runs
// a single connection without one), restarts connections that end with exponential
// back-off, verifies before each reconnect that an instance's cookie still reaches it,
// drops instances that have gone and gives connections up after too many failures. It
// tells its caller which instances the service has each time it learns them.
//
//   supervisor::Connect(ioc.get_executor(), {{.Resolver = resolver,
//                                               .CookieRefreshInterval = 300s,
//                                               .Factory = factory}});

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "supervisor/client_connection.hpp"
#include "ha/resolver.hpp"

namespace supervisor {

// Which instances a service has now, as its supervisor learns it: the application ids of
// the resolver's current instance set, or the single instance "1" without a resolver; or
// why a resolution failed (the instances known before are kept).
using InstancesKnown = common::Result<std::vector<std::string>>;

struct ClientConnectParameters {
  std::shared_ptr<ha::HAResolver> Resolver;  // none: a single connection, instance "1"
  std::chrono::nanoseconds CookieRefreshInterval{0};  // from the start of one resolution to the next
  std::shared_ptr<ClientConnectionFactory> Factory;
  // Told on the supervisor's strand after every resolution, and once at start without a
  // resolver; must return at once. May be unset.
  std::function<void(const InstancesKnown&)> Learned{};
};

// The supervisor's view of time: the steady clock in the daemon, a manual one in tests.
class Timebase {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Timebase() = default;
  virtual TimePoint Now() const = 0;
  // Completes at `when` (at once when it has passed), or early when the awaiting operation
  // is cancelled through its cancellation slot.
  virtual boost::asio::awaitable<void> SleepUntil(TimePoint when) = 0;
};

std::shared_ptr<Timebase> SystemTimebase();

struct SupervisorOptions {
  std::shared_ptr<Timebase> Time = SystemTimebase();
  // Told when a single-connection service has lost its connection for good; that
  // supervisor then ends. What else follows is the caller's decision.
  std::function<void(const common::Error& reason)> Lost;
};

// Starts one supervisor per element on `executor` and returns at once. The supervisors run
// for the life of the process; each connection's Run executes on `executor` too.
void Connect(boost::asio::any_io_executor executor, std::vector<ClientConnectParameters> connections,
             SupervisorOptions options = {});

}  // namespace supervisor
