// The floor for the local socket benchmark: the least a server can do for one exchange.
// One thread, blocking calls: accept, read to end of stream, write "NOPE", close. Nothing
// is decoded, logged or scheduled, so the daemon's figure against it is the whole cost of
// its runtime, its decoding and its decision.
//
//   blocking_floor <socket>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "localframe/localframe.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof address.sun_path) return 2;
  std::strcpy(address.sun_path, argv[1]);
  ::unlink(argv[1]);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    std::perror("listen");
    return 1;
  }
  char buffer[16384];
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    while (::read(connection, buffer, sizeof buffer) > 0) {
    }
    (void)!::write(connection, localframe::kNopeReply.data(), localframe::kNopeReply.size());
    ::close(connection);
  }
}
