/*
 * Binds a UDP socket to port 53 on a loopback address and leaves the queries unanswered, so that
 * look-ups sent there hang. The constructor writes resolver files that name this address, and
 * runInside starts a thread that mounts them over those in /etc before it calls the body. The
 * private view ends with that thread and the threads it started. Queries pile up in the socket
 * until queries() drains and counts them.
 */
#include "support/silent_name_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"

namespace support {
namespace {

// 127.53.x.y: a loopback address no real name server uses; the process id keeps test
// programs that run side by side apart.
in_addr_t candidateAddress(int attempt) {
  const auto low = static_cast<uint32_t>((::getpid() + attempt * 7919) % 0xfffe) + 1;
  return htonl((127u << 24) | (53u << 16) | low);
}

}  // namespace

SilentNameServer::SilentNameServer()
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), dir_(makeTempDir("silent-dns-")) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  bool bound = false;
  for (int attempt = 0; attempt < 16 && !bound && fd_ >= 0; ++attempt) {
    address.sin_addr.s_addr = candidateAddress(attempt);
    bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  if (!bound) {
    // Copied first, since the clean-up calls can overwrite errno. The clean-up is done by hand
    // because no destructor runs for an object whose constructor throws.
    const std::string cause = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    std::filesystem::remove_all(dir_);
    throw std::runtime_error("cannot bind a silent name server: " + cause);
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  // Long enough that no look-up gives up while a test waits.
  std::ofstream(dir_ / "resolv.conf") << "nameserver " << text << "\noptions timeout:30 attempts:5\n";
  std::ofstream(dir_ / "nsswitch.conf") << "hosts: files dns\n";
}

SilentNameServer::~SilentNameServer() {
  ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

testing::AssertionResult SilentNameServer::runInside(const std::function<void()>& body) const {
  testing::AssertionResult entered = testing::AssertionSuccess();
  // join makes the result visible here without a lock. An exception that leaves body would end the
  // program, as it does on any std::thread.
  std::thread([&] {
    entered = enterOnThisThread();
    if (entered) body();
  }).join();
  return entered;
}

testing::AssertionResult SilentNameServer::enterOnThisThread() const {
  // A mount namespace is a property of the thread: only this one and those it starts see it.
  if (::unshare(CLONE_NEWNS) != 0) return testing::AssertionFailure() << "unshare (needs root): " << std::strerror(errno);
  // Must precede the bind mounts, which could otherwise propagate to the host's /etc.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return testing::AssertionFailure() << "make mounts private: " << std::strerror(errno);
  for (const char* name : {"resolv.conf", "nsswitch.conf"}) {
    const std::string source = (dir_ / name).string(), target = std::string("/etc/") + name;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return testing::AssertionFailure() << "bind " << target << ": " << std::strerror(errno);
  }
  return testing::AssertionSuccess();
}

int SilentNameServer::queries() {
  // The socket is non-blocking, so recv fails once the queue is empty and ends the loop. The total
  // carries over between calls, and a resolver's retries count separately.
  char datagram[1500];
  while (::recv(fd_, datagram, sizeof datagram, 0) >= 0) ++queries_;
  return queries_;
}

}  // namespace support
