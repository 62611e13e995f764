#pragma once
// A service manager's notification socket, as systemd gives a Type=notify service
// (NOTIFY_SOCKET): a datagram socket in a directory of its own that records every state
// the daemon sends, in order.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace support {

class NotifySocket {
 public:
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  std::string environment() const { return "NOTIFY_SOCKET=" + path_.string(); }

  // Receives until `state` has arrived `times` times in all.
  bool waitFor(const std::string& state, std::size_t times = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Receives for all of `period`; the heartbeats ("WATCHDOG=1") that came meanwhile.
  int heartbeatsWithin(std::chrono::milliseconds period);
  // Everything received so far but the heartbeats.
  std::vector<std::string> lifecycle() const;

 private:
  // Receives at most one datagram, waiting up to `wait` for it.
  void receiveOne(std::chrono::milliseconds wait);

  std::filesystem::path dir_, path_;
  int fd_ = -1;
  bool bound_ = false;
  std::vector<std::string> received_;
};

}  // namespace support
