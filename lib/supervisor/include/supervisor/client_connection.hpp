#pragma once
// The two interfaces through which the connection supervisor drives the control
// connections of one service without knowing their protocol. The supervisor owns one
// ClientConnection per instance and runs it again for every reconnect; the connection
// carries the instance's load-balancer cookie from one run to the next.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "https/cookies.hpp"

namespace supervisor {


class ClientConnection {
 public:
  virtual ~ClientConnection() = default;

  // The supervisor gives the connection up (or the instance has gone): ends a running
  // connection. Called from the supervisor while Run may be executing.
  virtual void Fail() = 0;

  // A fresh copy of the cookie the next connection attempt would use.
  virtual std::optional<https::Cookie> GetSessionCookie() = 0;

  // One connection attempt and, once established, the connection's whole life. Fails only
  // when the connection was not established; success means an established connection has
  // ended. Never overlaps another Run of the same object.
  virtual boost::asio::awaitable<common::Result<void>> Run() = 0;

  // Replaces the cookie (none clears it), also for a running connection's future handshakes.
  virtual void SetSessionCookie(std::optional<https::Cookie> cookie) = 0;
};

class ClientConnectionFactory {
 public:
  virtual ~ClientConnectionFactory() = default;

  // The connection object for one instance of the service; `cookie` pins it to that
  // instance (none when the instance cannot be pinned or no resolver is used).
  virtual std::shared_ptr<ClientConnection> NewClientConnection(const std::string& serviceIdentifier,
                                                                const std::optional<https::Cookie>& cookie) = 0;
};

}  // namespace supervisor
