#pragma once
// What the request evaluation needs of a connected, registered control client: which
// service instance it talks to, and a way to ask that instance for a session's password.

#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "secret/bytes.hpp"

namespace control {

// One instance of one instance service. Without HA mode every connection's instance is "1",
// and in HA mode both services may run instances of the same name: only the pair tells
// two connections' peers apart.
struct ServiceInstance {
  std::string service;   // the instance service: "rdp-proxy" or "rdp-mitm"
  std::string instance;  // the instance identifier: "1", or the HA status document's app id

  bool operator==(const ServiceInstance&) const = default;
};

// The kind of a ResolveSession failure for an instance that gave no answer within the
// resolve limit; other failures have another kind or none.
std::error_code resolveTimedOut();

class SessionResolver {
 public:
  virtual ~SessionResolver() = default;

  // The service instance this client is connected to.
  virtual ServiceInstance serviceInstance() const = 0;

  // Asks the instance for the password that the placeholder stands for in the session.
  virtual boost::asio::awaitable<common::Result<secret::Bytes>> ResolveSession(std::string sessionID,
                                                                                std::string randomKey) = 0;
};

}  // namespace control
