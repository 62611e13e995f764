#pragma once
// What the daemon tells the service manager (systemd, Type=notify) about itself: ready once
// the socket listens, how many control connections are up, stopping on a stop signal, and
// a heartbeat from the event loop when the unit asks for one (WatchdogSec=). Outside
// systemd (no NOTIFY_SOCKET in the environment) every call does nothing.
//
// The notification socket is opened once, at construction, and kept: a heartbeat that
// needed a new descriptor would fail while the descriptor table is full, and systemd
// would then end the daemon that was riding out the shortage.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/result.hpp"

namespace icapd {

class ServiceManager {
 public:
  ServiceManager();
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  void ready();
  void stopping();
  // "STATUS=<up> of <kept> control connections up"
  void connections(std::size_t up, std::size_t kept);

  // When the unit sets WatchdogSec=, sends WATCHDOG=1 from `io` at half that interval, so a
  // wedged event loop misses its heartbeat and systemd restarts the daemon.
  void startWatchdog(boost::asio::io_context& io);

  // The listening Unix stream socket the service manager handed over (socket activation,
  // LISTEN_FDS), or nullopt when it handed none. Anything else handed over fails: the
  // socket unit is not the one the daemon is meant to serve.
  static common::Result<std::optional<int>> handedListener();

 private:
  void notify(std::string_view state);
  // Re-arms itself for the life of the process.
  void beat(std::shared_ptr<boost::asio::steady_timer> timer, std::chrono::microseconds period);

  int socket_ = -1;  // connected to NOTIFY_SOCKET; -1 outside systemd or when it cannot be made
  std::atomic<bool> warned_{false};  // one WARNING for a manager that cannot be reached
};

// Counts the control connections the supervisors keep (connected or trying to be) and those
// that are registered and serving, and reports every change, in order, to the service
// manager. Each clientConn is one kept connection for its lifetime.
class ConnectionCensus {
 public:
  explicit ConnectionCensus(ServiceManager& manager) : manager_(manager) {}

  void kept(int change);
  void up(int change);

 private:
  void report();

  ServiceManager& manager_;
  std::mutex m_;  // keeps the reports in the order of the changes
  std::size_t kept_ = 0;
  std::size_t up_ = 0;
};

}  // namespace icapd
