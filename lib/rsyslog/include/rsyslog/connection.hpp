#pragma once
// A blocking client socket for log delivery: Unix datagram/stream or UDP/TCP.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace rsyslog {

class Connection {
 public:
  // network: "unixgram", "unix", "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6".
  // address: a socket path for the Unix kinds, "host:port" otherwise.
  static common::Result<Connection> Dial(std::string_view network, std::string_view address);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends the whole buffer (one datagram for datagram sockets).
  common::Result<void> Send(std::string_view bytes);
  // The numeric host of the local end, used when the system has no host name.
  std::string LocalHost() const;

 private:
  explicit Connection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The system's host name, empty if it has none.
std::string SystemHostname();

}  // namespace rsyslog
