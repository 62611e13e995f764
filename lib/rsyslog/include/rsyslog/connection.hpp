#pragma once
// A client socket for log delivery: Unix datagram/stream or UDP/TCP. Connecting and each
// send wait at most kSendLimit: a server that stops reading costs a failed send, never a
// thread stuck for good.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rsyslog/line_batch.hpp"

namespace rsyslog {

inline constexpr auto kSendLimit = std::chrono::seconds(1);

class Connection {
 public:
  // network: "unixgram", "unix", "udp", "udp4", "udp6", "tcp", "tcp4", "tcp6".
  // address: a socket path for the Unix kinds, "host:port" otherwise.
  static common::Result<Connection> dial(std::string_view network, std::string_view address);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Sends the whole buffer (one datagram for datagram sockets).
  common::Result<void> send(std::string_view bytes);

  // How far sending a batch got: lines before `next` went out whole; when `next` is short
  // of the end, `status` says why line `next` did not.
  struct BatchProgress {
    std::size_t next;
    common::Result<void> status;
  };
  // Sends the lines from `first` on: on a datagram socket each as a datagram of its own,
  // as many per system call as the kernel takes; on a stream socket in one write of the
  // buffer (the lines' framing is their own line breaks).
  BatchProgress sendLines(const LineBatch& lines, std::size_t first);
  // Whether a stream's server has closed its end (a syslog server sends nothing, so
  // anything readable is the end of the stream or an error). Always false for datagrams.
  bool peerClosed() const;
  // The numeric host of the local end, used when the system has no host name.
  std::string localHost() const;

 private:
  Connection(int fd, bool datagram) : fd_(fd), datagram_(datagram) {}
  BatchProgress sendDatagrams(const LineBatch& lines, std::size_t first);
  BatchProgress sendStream(const LineBatch& lines, std::size_t first);
  // Writes all of bytes; `written` counts what went before a failure.
  common::Result<void> writeAll(std::string_view bytes, std::size_t& written);

  int fd_ = -1;
  bool datagram_ = false;
};

// Makes a new connection in place of one that failed; the result lives as long as its owner
// keeps it.
using Reconnect = std::function<common::Result<Connection*>()>;

// Sends every line of the batch in order, with the outcome that sending them one by one
// would have: a line whose send fails is sent once more on a new connection when
// `reconnect` is given and makes one, and is lost otherwise; the lines after it still go.
// `conn` may be null (the last reconnect failed) when `reconnect` is given. Returns why the
// last lost line was lost; adds the number of lost lines to `lostLines` when given.
common::Result<void> deliver(const LineBatch& lines, Connection* conn, const Reconnect& reconnect,
                             std::size_t* lostLines = nullptr);

// The system's host name, empty if it has none.
std::string systemHostname();

}  // namespace rsyslog
