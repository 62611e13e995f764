/*
 * Binds a Unix datagram socket in a fresh temporary directory and keeps each state string it
 * reads. waitFor and heartbeatsWithin do the receiving, both through receiveOne, which appends to
 * received_. Nothing is taken from that list, so lifecycle and later waits still see states that
 * arrived during earlier calls. No thread reads in the background: datagrams stay queued in the
 * kernel until one of the two receiving methods runs.
 */
#include "support/notify_socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace support {

namespace {
constexpr const char* kHeartbeat = "WATCHDOG=1";
}

NotifySocket::NotifySocket() {
  char dir[] = "/tmp/notify-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  path_ = dir_ / "notify";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; the zeroed struct supplies the terminating
  // null.
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

void NotifySocket::receiveOne(std::chrono::milliseconds wait) {
  pollfd readable{fd_, POLLIN, 0};
  if (::poll(&readable, 1, static_cast<int>(wait.count())) <= 0) return;
  char datagram[512];
  const ssize_t n = ::recv(fd_, datagram, sizeof datagram, 0);
  if (n > 0) received_.emplace_back(datagram, static_cast<std::size_t>(n));
}

bool NotifySocket::waitFor(const std::string& state, std::size_t times, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Counts over the whole history, so a state recorded before this call counts too and may satisfy
  // it without waiting.
  while (std::count(received_.begin(), received_.end(), state) < static_cast<std::ptrdiff_t>(times)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return false;
    receiveOne(left);
  }
  return true;
}

int NotifySocket::heartbeatsWithin(std::chrono::milliseconds period) {
  const std::size_t before = received_.size();
  for (const auto end = std::chrono::steady_clock::now() + period; std::chrono::steady_clock::now() < end;)
    receiveOne(std::chrono::milliseconds(50));
  // received_ only grows, so index `before` marks the first state that arrived during this call.
  return static_cast<int>(std::count(received_.begin() + static_cast<std::ptrdiff_t>(before), received_.end(),
                                     std::string(kHeartbeat)));
}

std::vector<std::string> NotifySocket::lifecycle() const {
  std::vector<std::string> states;
  std::copy_if(received_.begin(), received_.end(), std::back_inserter(states),
               [](const std::string& s) { return s != kHeartbeat; });
  return states;
}

}  // namespace support
