#pragma once
// What the request evaluation needs of a connected, registered control client: which
// service instance it talks to, and a way to ask that instance for a session's password.

#include <string>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace control {

// The kind of a ResolveSession failure for an instance that gave no answer within the
// resolve limit; other failures have another kind or none.
std::error_code resolveTimedOut();

class SessionResolver {
 public:
  virtual ~SessionResolver() = default;

  // Identifier of the service instance this client is connected to.
  virtual std::string GetServiceID() const = 0;

  // Asks the instance for the password that the placeholder stands for in the session.
  virtual boost::asio::awaitable<common::Result<std::string>> ResolveSession(std::string sessionID,
                                                                              std::string randomKey) = 0;
};

}  // namespace control
