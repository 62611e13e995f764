#include "daemon_exchange.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string.h>

#include "localframe/localframe.hpp"
#include "relay_rules.hpp"

namespace Adapter {
namespace {

constexpr std::size_t replyReadSize = 16384;

}  // namespace

std::size_t replyCeiling() { return 4 * localframe::kAdapterMaxBody + 4096; }

DaemonExchange::DaemonExchange(std::string frame, Clock::time_point deadline)
    : frame_(std::move(frame)), deadline_(deadline) {}

DaemonExchange::~DaemonExchange() {
  close();
  wipeFrame();
}

void DaemonExchange::wipeFrame() {
  explicit_bzero(frame_.data(), frame_.size());
  frame_ = std::string();
}

void DaemonExchange::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

DaemonExchange::Wait DaemonExchange::sendToOlvane() {
  // Non-blocking, so that every wait goes through the loop and its deadline.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return finish("\nSocket creation failed");
  return connectTo();
}

DaemonExchange::Wait DaemonExchange::proceed() {
  switch (stage_) {
    case Stage::connecting: {
      if (fd_ < 0) return connectTo();  // defensive: never without a socket here
      // Either a pause after a full accept queue, or an asynchronous connect that finished.
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
        return finish("\nConnection to local socket failed");
      return connectTo();
    }
    case Stage::sending:
      return send_request();
    case Stage::receiving:
      return get_response();
    case Stage::done:
      break;
  }
  return Wait::finished;
}

DaemonExchange::Wait DaemonExchange::connectTo() {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, localframe::kSocketPath, sizeof address.sun_path - 1);
  const auto* target = reinterpret_cast<const sockaddr*>(&address);

  while (::connect(fd_, target, sizeof address) != 0) {
    if (errno == EINTR) continue;
    if (errno == EISCONN) break;  // an asynchronous connect that has finished
    // A local stream socket refuses at once, rather than waiting, when the daemon's accept
    // queue is full; it is a busy daemon, not a missing one.
    if (errno == EAGAIN) return Wait::pause;
    if (errno == EINPROGRESS || errno == EALREADY) return Wait::writable;
    return finish("\nConnection to local socket failed");
  }
  stage_ = Stage::sending;
  return send_request();
}

DaemonExchange::Wait DaemonExchange::send_request() {
  while (sent_ < frame_.size()) {
    // A daemon gone away must not end the proxy through SIGPIPE.
    const ssize_t sent = ::send(fd_, frame_.data() + sent_, frame_.size() - sent_, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return Wait::writable;
      return finish("\nError");
    }
    if (sent == 0) return finish();
    sent_ += static_cast<std::size_t>(sent);
  }
  ::shutdown(fd_, SHUT_WR);  // the daemon reads up to end of stream
  wipeFrame();               // its memory is of no further use
  stage_ = Stage::receiving;
  return get_response();
}

// Reads straight into the wiped reply buffer: no other copy of the reply is made here.
DaemonExchange::Wait DaemonExchange::get_response() {
  while (true) {
    const ssize_t received = ::recv(fd_, collected_.prepare(replyReadSize), replyReadSize, 0);
    if (received < 0) {
      if (errno == EINTR) {
        outcome_.diagnostics += "\nEINTR";
        continue;
      }
      if (errno == EAGAIN) return Wait::readable;
      return finish("\nError");
    }
    if (received == 0) break;
    if (collected_.size() + static_cast<std::size_t>(received) > replyCeiling())
      return finish("\nLocal socket reply too long");
    collected_.commit(static_cast<std::size_t>(received));
  }
  if (replyReplacesBody(collected_.view())) outcome_.reply = std::move(collected_);
  return finish();
}

void DaemonExchange::timeOut() {
  if (stage_ == Stage::done) return;
  // Still connecting at the deadline: the daemon's accept queue stayed full.
  finish(stage_ == Stage::connecting ? "\nLocal socket exchange timed out: the daemon did not accept"
                                     : "\nLocal socket exchange timed out");
}

void DaemonExchange::fail(const char* line) {
  if (stage_ != Stage::done) finish(line);
}

DaemonExchange::Wait DaemonExchange::finish(const char* line) {
  if (line) outcome_.diagnostics += line;
  stage_ = Stage::done;
  close();
  return Wait::finished;
}

ExchangeOutcome DaemonExchange::takeOutcome() { return std::move(outcome_); }

}  // namespace Adapter
