/*
 * Opens a client socket from a network name and address, sends batches of lines over it, and
 * reconnects when a send fails. Connection owns one descriptor, and a flag set at dialling decides
 * whether a batch goes out as separate datagrams or as one stream write. Either way the sender
 * reports the first line that did not go out whole, and deliver resumes there, retrying that line
 * or giving it up.
 */
#include "rsyslog/connection.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace rsyslog {
namespace {

// Bounds connect (on Linux the send timeout applies to it) and every later send.
void boundSends(int fd) {
  timeval limit{};
  // Only whole seconds are kept, so a kSendLimit under one second would become zero, which the
  // kernel takes as no limit at all.
  limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kSendLimit).count();
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// Reads errno, so call it straight after the failed call, before close or anything else can change
// it.
common::Error systemError(std::string_view what, std::string_view address) {
  return common::fail("dial {} {}: {}", what, address, std::strerror(errno));
}

common::Result<int> dialUnix(int type, std::string_view network, std::string_view path) {
  sockaddr_un addr{};
  // Leaves room for the terminating zero, which the zeroed addr supplies: with Linux's 108-byte
  // sun_path, the longest path accepted is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return common::fail("dial {} {}: path too long", network, path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError(network, path);
  boundSends(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto error = systemError(network, path);
    ::close(fd);
    return error;
  }
  return fd;
}

common::Result<int> dialInet(std::string_view network, std::string_view address) {
  // The last colon splits, so "[::1]:514" gives host "[::1]" and port "514"; the brackets are then
  // taken off because getaddrinfo does not accept them.
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::fail("dial {} {}: missing port in address", network, address);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_family = network.ends_with("4") ? AF_INET : network.ends_with("6") ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  // Cleared so that an EMFILE left by some earlier call is not taken for the cause of a failed
  // lookup.
  errno = 0;
  // An empty host, as in ":514", is passed as null, which without AI_PASSIVE resolves to the
  // loopback address.
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // A name that could not be looked up for want of a descriptor comes back as unknown.
    const bool tableFull = errno == EMFILE || errno == ENFILE;
    return common::fail("dial {} {}: {}", network, address, tableFull ? std::strerror(errno) : ::gai_strerror(rc));
  }

  common::Error last = common::fail("dial {} {}: no address", network, address);
  // The first address that connects wins; if none does, the last error is returned. For UDP,
  // connect sends nothing, so success does not show that a server is listening.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = systemError(network, address);
      continue;
    }
    boundSends(fd);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    last = systemError(network, address);
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return last;
}

}  // namespace

common::Result<Connection> Connection::dial(std::string_view network, std::string_view address) {
  common::Result<int> fd = common::Error{};
  if (network == "unixgram")
    fd = dialUnix(SOCK_DGRAM, network, address);
  else if (network == "unix")
    fd = dialUnix(SOCK_STREAM, network, address);
  else if (network == "udp" || network == "udp4" || network == "udp6" || network == "tcp" ||
           network == "tcp4" || network == "tcp6")
    fd = dialInet(network, address);
  else
    return common::fail("dial {}: unknown network {}", network, network);
  if (!fd) return fd.error();
  return Connection(*fd, network == "unixgram" || network.starts_with("udp"));
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), datagram_(other.datagram_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    datagram_ = other.datagram_;
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<void> Connection::send(std::string_view bytes) {
  std::size_t written = 0;
  return writeAll(bytes, written);
}

common::Result<void> Connection::writeAll(std::string_view bytes, std::size_t& written) {
  while (written < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed stream into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd_, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return common::fail("write: timed out");
    if (n < 0) return common::fail("write: {}", std::strerror(errno));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Connection::BatchProgress Connection::sendLines(const LineBatch& lines, std::size_t first) {
  return datagram_ ? sendDatagrams(lines, first) : sendStream(lines, first);
}

Connection::BatchProgress Connection::sendDatagrams(const LineBatch& lines, std::size_t first) {
  // Bounds the headers on the stack; a longer batch takes one call per this many lines.
  constexpr std::size_t kPerCall = 64;
  std::array<iovec, kPerCall> parts;
  std::array<mmsghdr, kPerCall> messages;
  std::size_t next = first;
  while (next < lines.size()) {
    const std::size_t count = std::min(kPerCall, lines.size() - next);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view line = lines.line(next + i);
      parts[i] = {const_cast<char*>(line.data()), line.size()};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &parts[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    // sendmmsg fails outright only when its first message fails, so the error belongs to line
    // `next` and the lines before it have gone out.
    if (sent < 0) return {next, common::fail("write: {}", std::strerror(errno))};
    if (sent == 0) return {next, common::fail("write: no datagram sent")};  // never loop on nothing
    // Fewer than asked means a later datagram met an error; the next call reports it for
    // that datagram, or sends it if the condition has passed.
    next += static_cast<std::size_t>(sent);
  }
  return {next, {}};
}

Connection::BatchProgress Connection::sendStream(const LineBatch& lines, std::size_t first) {
  const std::size_t start = lines.start(first);
  std::size_t written = 0;
  auto status = writeAll(std::string_view(lines.text()).substr(start), written);
  // A line cut short by the failure counts as not sent.
  return {status ? lines.size() : lines.lineAt(start + written), std::move(status)};
}

common::Result<void> deliver(const LineBatch& lines, Connection* conn, const Reconnect& reconnect,
                             std::size_t* lostLines) {
  if (!conn && !reconnect) {
    if (lostLines) *lostLines += lines.size();
    return common::fail("no connection");
  }
  common::Result<void> lost;     // why the last lost line was lost
  common::Result<void> failure;  // why line `next` failed on its last try
  std::size_t next = 0;
  bool retried = false;  // whether line `next` has had its one try on a new connection
  while (next < lines.size()) {
    if (conn) {
      Connection::BatchProgress progress = conn->sendLines(lines, next);
      if (progress.next > next) retried = false;
      next = progress.next;
      if (next == lines.size()) break;
      failure = std::move(progress.status);
    }
    if (!retried && reconnect) {
      retried = true;
      common::Result<Connection*> fresh = reconnect();
      // After a failed reconnect conn is null, so the next line skips sending and goes straight to
      // its own reconnect attempt.
      conn = fresh ? *fresh : nullptr;
      if (fresh) continue;
      failure = fresh.error();
    }
    // Line `next` is lost, as its single send would have been.
    lost = std::move(failure);
    failure = common::Result<void>();
    if (lostLines) ++*lostLines;
    ++next;
    retried = false;
  }
  return lost;
}

bool Connection::peerClosed() const {
  if (datagram_) return false;
  char byte;
  ssize_t n;
  do n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  // Zero is an orderly close; EAGAIN means still open with nothing to read, and a waiting byte
  // also counts as open and stays unread.
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::string Connection::localHost() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

std::string systemHostname() {
  char name[256] = {};
  // One byte is held back so that the name stays zero-terminated even if gethostname cuts it
  // short.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace rsyslog
