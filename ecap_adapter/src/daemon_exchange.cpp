#include "daemon_exchange.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "localframe/localframe.hpp"
#include "relay_rules.hpp"

namespace Adapter {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t replyReadSize = 1024;
// How long to wait before connecting again when the daemon's accept queue is full.
constexpr auto connectRetryPause = 1ms;

// Owns one socket descriptor. Non-blocking, so that every wait goes through poll and its
// deadline.
class Socket {
 public:
  Socket() : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

ExchangeOutcome DaemonExchange::run(const std::string& frame) {
  ExchangeOutcome outcome;
  if (Clock::now() >= deadline_)  // its whole time went by in the queue
    noteEndedWait(Wait::timedOut);
  else
    sendToOlvane(frame, outcome.reply);
  outcome.diagnostics = std::move(diagnostics_);
  diagnostics_.clear();
  return outcome;
}

int DaemonExchange::sendToOlvane(const std::string& frame, std::string& reply) {
  Socket sock;
  if (!sock.valid()) {
    note("\nSocket creation failed");
    return -1;
  }
  if (!connectTo(sock.fd())) return -1;
  if (send_request(sock.fd(), frame)) get_response(sock.fd(), reply);
  return 0;
}

bool DaemonExchange::connectTo(int sock) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, localframe::kSocketPath, sizeof address.sun_path - 1);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);

  while (::connect(sock, target, sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A local stream socket refuses at once, rather than waiting, when the daemon's
      // accept queue is full; it is a busy daemon, not a missing one.
      const Wait wait = waitFor(-1, 0);
      if (wait == Wait::ready) continue;
      noteEndedWait(wait);
      return false;
    }
    if (errno == EINPROGRESS) {
      const Wait wait = waitFor(sock, POLLOUT);
      int error = 0;
      socklen_t length = sizeof error;
      if (wait == Wait::ready && ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 &&
          error == 0)
        return true;
      if (wait != Wait::ready && wait != Wait::failed) {
        noteEndedWait(wait);
        return false;
      }
    }
    note("\nConnection to local socket failed");
    return false;
  }
  return true;
}

bool DaemonExchange::send_request(int sock, const std::string& frame) {
  const char* next = frame.data();
  std::size_t left = frame.size();
  while (left > 0) {
    // A daemon gone away must not end the proxy through SIGPIPE.
    const ssize_t sent = ::send(sock, next, left, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        const Wait wait = waitFor(sock, POLLOUT);
        if (wait == Wait::ready) continue;
        noteEndedWait(wait);
        return false;
      }
      note("\nError");
      return false;
    }
    if (sent == 0) return false;
    next += sent;
    left -= static_cast<std::size_t>(sent);
  }
  ::shutdown(sock, SHUT_WR);  // the daemon reads up to end of stream
  return true;
}

bool DaemonExchange::get_response(int sock, std::string& reply) {
  std::string collected;
  char chunk[replyReadSize];
  while (true) {
    const ssize_t received = ::recv(sock, chunk, sizeof chunk, 0);
    if (received < 0) {
      if (errno == EINTR) {
        note("\nEINTR");
        continue;
      }
      if (errno == EAGAIN) {
        const Wait wait = waitFor(sock, POLLIN);
        if (wait == Wait::ready) continue;
        noteEndedWait(wait);
        return false;
      }
      note("\nError");
      return false;
    }
    if (received == 0) break;
    collected.append(chunk, static_cast<std::size_t>(received));
  }
  if (!replyReplacesBody(collected)) return false;
  reply = std::move(collected);
  return true;
}

// Waits until the socket is ready for the events, the deadline passes or the exchange is
// cancelled. Without a socket (sock < 0) it only pauses briefly before a retry.
DaemonExchange::Wait DaemonExchange::waitFor(int sock, short events) {
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline_) return Wait::timedOut;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
    if (sock < 0) left = std::min<std::chrono::milliseconds>(left, connectRetryPause);

    pollfd fds[2] = {{cancelFd_, POLLIN, 0}, {sock, events, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    if (fds[0].revents != 0) return Wait::cancelled;
    if (sock < 0) return Clock::now() >= deadline_ ? Wait::timedOut : Wait::ready;
    if (fds[1].revents != 0) return Wait::ready;  // errors show on the next call
  }
}

void DaemonExchange::noteEndedWait(Wait wait) {
  if (wait == Wait::timedOut) note("\nLocal socket exchange timed out");
  if (wait == Wait::failed) note("\nError");
  // Cancelled: the module is going away; the result will not be used.
}

}  // namespace Adapter
