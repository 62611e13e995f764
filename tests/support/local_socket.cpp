/*
 * Speaks the client's half of a request and reply in which end of stream marks the end of each,
 * and polls for a server or a path to appear. Both waits check a steady-clock deadline before each
 * try, so a timeout of zero fails without trying.
 */
#include "support/local_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

sockaddr_un unixAddress(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

}  // namespace

std::optional<std::string> exchange(const fs::path& socket, const std::string& frame) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr = unixAddress(socket);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  size_t sent = 0;
  while (sent < frame.size()) {
    // May take only part of the frame, hence the loop. A failed send ends the loop but not the
    // exchange: a reply already sent can still be read.
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // Empty when the server closed without answering, unlike the nullopt of a failed connect.
  return reply;
}

bool waitForListening(const fs::path& socket, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr = unixAddress(socket);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes a new socket, as one whose connect failed is not reliably reusable. The try
    // that succeeds sends nothing, so the server sees an empty request.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool waitForPath(const fs::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace support
