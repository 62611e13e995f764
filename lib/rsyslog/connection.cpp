#include "rsyslog/connection.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace rsyslog {
namespace {

common::Error systemError(std::string_view what, std::string_view address) {
  return common::fail("dial {} {}: {}", what, address, std::strerror(errno));
}

common::Result<int> dialUnix(int type, std::string_view network, std::string_view path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return common::fail("dial {} {}: path too long", network, path);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError(network, path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto error = systemError(network, path);
    ::close(fd);
    return error;
  }
  return fd;
}

common::Result<int> dialInet(std::string_view network, std::string_view address) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::fail("dial {} {}: missing port in address", network, address);
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = network.starts_with("udp") ? SOCK_DGRAM : SOCK_STREAM;
  hints.ai_family = network.ends_with("4") ? AF_INET : network.ends_with("6") ? AF_INET6 : AF_UNSPEC;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return common::fail("dial {} {}: {}", network, address, ::gai_strerror(rc));

  common::Error last = common::fail("dial {} {}: no address", network, address);
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = systemError(network, address);
      continue;
    }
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

common::Result<Connection> Connection::Dial(std::string_view network, std::string_view address) {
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
  return Connection(*fd);
}

Connection::Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<void> Connection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::fail("write: {}", std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string Connection::LocalHost() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return "";
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
    return "";
  return host;
}

std::string SystemHostname() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace rsyslog
