/*
 * Sends the daemon's state to systemd as short text messages and takes over a listening socket
 * that systemd opened for it. Each message goes through notify, which uses the socket opened by
 * the constructor or else falls back to sd_notify. ConnectionCensus keeps two counters under a
 * mutex and sends both after each change. The heartbeat is a timer chain on the caller's
 * io_context that holds a pointer to the manager, so the manager must outlive that loop.
 */
#include "service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "logging/logging.hpp"

namespace icapd {
namespace asio = boost::asio;

namespace {

// A datagram socket connected to the manager's NOTIFY_SOCKET (a path, or "@name" in the
// abstract namespace); -1 with no such variable, or with `error` set when it cannot be made.
int connectNotifySocket(int& error) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  error = 0;
  if (!name || !*name) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(name);
  // A length equal to the array's size is refused too, so a path keeps a closing zero from the
  // zeroed address.
  if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
    error = EINVAL;
    return -1;
  }
  std::memcpy(address.sun_path, name, length);
  if (name[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  // The size covers just the bytes of the name: in the abstract namespace trailing zeros would
  // count as part of it and address another socket.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    error = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

ServiceManager::ServiceManager() {
  int error = 0;
  socket_ = connectNotifySocket(error);
  if (error != 0)
    logging::Warningf("Cannot open the service manager's notification socket ({}): each notification opens one",
                      std::error_code(error, std::generic_category()).message());
}

ServiceManager::~ServiceManager() {
  if (socket_ >= 0) ::close(socket_);
}

void ServiceManager::notify(std::string_view state) {
  int sent = 0;
  if (socket_ >= 0) {
    // The manager reads its socket promptly; a full one is not worth waiting for.
    sent = ::send(socket_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 ? 1 : -errno;
  } else {
    sent = ::sd_notify(0, std::string(state).c_str());  // sd_notify wants a C string
  }
  // sd_notify returns 0 when NOTIFY_SOCKET is unset, so a run outside systemd stays silent. The
  // exchange lets one caller through to the warning, even with several threads.
  if (sent >= 0 || warned_.exchange(true)) return;
  logging::Warningf("Cannot notify the service manager: {}", std::error_code(-sent, std::generic_category()).message());
}

common::Result<std::optional<int>> ServiceManager::handedListener() {
  // Unsets LISTEN_FDS and LISTEN_PID, so that no child takes them for its own.
  const int handed = ::sd_listen_fds(1);
  if (handed < 0) return common::fail("socket activation: {}", std::error_code(-handed, std::generic_category()).message());
  if (handed == 0) return std::optional<int>();
  if (handed > 1) return common::fail("socket activation: {} sockets handed over, expected one", handed);
  const int listener = SD_LISTEN_FDS_START;
  // The null path leaves the socket's address unchecked. A negative result, where the check itself
  // failed, is refused like a 0 for no match.
  if (::sd_is_socket_unix(listener, SOCK_STREAM, 1, nullptr, 0) <= 0)
    return common::fail("socket activation: the socket handed over is not a listening Unix stream socket");
  return std::optional<int>(listener);
}

void ServiceManager::ready() { notify("READY=1"); }

void ServiceManager::stopping() { notify("STOPPING=1"); }

void ServiceManager::connections(std::size_t up, std::size_t kept) {
  notify(fmt::format("STATUS={} of {} control connections up", up, kept));
}

void ServiceManager::beat(std::shared_ptr<asio::steady_timer> timer, std::chrono::microseconds period) {
  timer->expires_after(period);
  // The handler's copy of the pointer keeps the timer alive between beats; an error ends the chain
  // and releases it.
  timer->async_wait([this, timer, period](const boost::system::error_code& ec) {
    if (ec) return;
    notify("WATCHDOG=1");
    beat(timer, period);
  });
}

void ServiceManager::startWatchdog(asio::io_context& io) {
  uint64_t interval = 0;
  if (::sd_watchdog_enabled(0, &interval) <= 0 || interval == 0) return;
  // The interval comes in microseconds: WatchdogSec=30 arrives as 30000000, which gives a beat
  // every 15000000, logged as 15000 ms.
  const std::chrono::microseconds period(interval / 2);
  logging::Debugf("Sending watchdog heartbeats every {} ms", period.count() / 1000);
  beat(std::make_shared<asio::steady_timer>(io), period);
}

void ConnectionCensus::kept(int change) {
  std::lock_guard lock(m_);
  // Adding -1 wraps around in size_t and so takes one off (3 becomes 2); a decrease must follow
  // its increase. report needs the lock held, as it reads both counters as a pair.
  kept_ += change;
  report();
}

void ConnectionCensus::up(int change) {
  std::lock_guard lock(m_);
  up_ += change;
  report();
}

void ConnectionCensus::report() { manager_.connections(up_, kept_); }

}  // namespace icapd
