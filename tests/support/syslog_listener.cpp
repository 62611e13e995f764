/*
 * Binds a UDP socket to a loopback port chosen by the kernel and returns what arrives there as
 * strings. Both readers take datagrams off the same socket queue, so what one has returned the
 * other no longer sees.
 */
#include "support/syslog_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

SyslogListener::SyslogListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 in the address asks for a free port, which only getsockname can then tell.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind a UDP port");
  }
  port_ = ntohs(address.sin_port);
}

SyslogListener::~SyslogListener() { ::close(fd_); }

std::vector<std::string> SyslogListener::datagrams(size_t count, std::chrono::milliseconds quiet) const {
  std::vector<std::string> received;
  pollfd readable{fd_, POLLIN, 0};
  char datagram[65536];
  // The quiet time restarts with each datagram, so it limits the gap between two, not the whole
  // wait.
  while (received.size() < count && ::poll(&readable, 1, static_cast<int>(quiet.count())) > 0) {
    const ssize_t n = ::recv(fd_, datagram, sizeof datagram, 0);
    if (n > 0) received.emplace_back(datagram, static_cast<size_t>(n));
  }
  return received;
}

std::string SyslogListener::drain() const {
  std::string all;
  char datagram[65536];
  // The socket is non-blocking: on an empty queue recv returns -1, which ends the loop.
  for (ssize_t n; (n = ::recv(fd_, datagram, sizeof datagram, 0)) > 0;) all.append(datagram, n).push_back('\n');
  return all;
}

}  // namespace support
