#include "restored_instances.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace icapd {

void PrintTo(const RestoredInstances::Tally& t, std::ostream* os) {
  *os << "{connected " << t.connected << ", gone " << t.gone << ", unresolved " << t.unresolved << ", awaited "
      << t.awaited << "}";
}

namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// A connected instance; the wait only asks which instance it is.
class Instance : public control::SessionResolver {
 public:
  explicit Instance(control::ServiceInstance serviceInstance) : serviceInstance_(std::move(serviceInstance)) {}
  control::ServiceInstance serviceInstance() const override { return serviceInstance_; }
  boost::asio::awaitable<common::Result<secret::Bytes>> ResolveSession(std::string, std::string) override {
    co_return common::fail("not asked while waiting");
  }

 private:
  control::ServiceInstance serviceInstance_;
};

// Each service's reports move only its own instances; the latest resolution decides, and a
// failed one counts only while nothing was resolved for the service.
TEST(RestoredInstances, FollowTheReportsOfTheirOwnService) {
  RestoredInstances restored({{"rdp-proxy", "a"}, {"rdp-proxy", "b"}, {"rdp-mitm", "a"}});
  evaluation::ClientRegistry clients;
  using Tally = RestoredInstances::Tally;
  EXPECT_EQ(restored.tally(clients), (Tally{.awaited = 3}));

  restored.learned("rdp-mitm", common::fail("connection refused"));
  EXPECT_EQ(restored.tally(clients), (Tally{.unresolved = 1, .awaited = 2}));

  restored.learned("rdp-proxy", Ids{"a", "c"});
  EXPECT_EQ(restored.tally(clients), (Tally{.gone = 1, .unresolved = 1, .awaited = 1}));

  restored.learned("rdp-proxy", common::fail("connection refused"));  // a is still being connected
  EXPECT_EQ(restored.tally(clients), (Tally{.gone = 1, .unresolved = 1, .awaited = 1}));

  restored.learned("rdp-mitm", Ids{"a"});
  restored.learned("rdp-proxy", Ids{"a", "b"});
  EXPECT_EQ(restored.tally(clients), (Tally{.awaited = 3}));

  const auto proxyA = std::make_shared<Instance>(control::ServiceInstance{"rdp-proxy", "a"});
  clients.addClient(proxyA);
  restored.learned("rdp-proxy", Ids{"a"});
  EXPECT_EQ(restored.tally(clients), (Tally{.connected = 1, .gone = 1, .awaited = 1}));
}

TEST(RestoredInstances, TheLogLineNamesOnlyTheGroupsThatOccur) {
  EXPECT_EQ(describeWait({.connected = 1, .gone = 2}, 85ms, 3s),
            "Serving the socket after waiting 85 ms for the restored sessions' 3 instances: 1 connected, 2 gone");
  EXPECT_EQ(describeWait({.unresolved = 1, .awaited = 1}, 3001ms, 3s),
            "Serving the socket after waiting 3001 ms for the restored sessions' 2 instances: 1 of services whose "
            "instances could not be resolved, 1 not connected within 3 s");
}

}  // namespace
}  // namespace icapd
