#pragma once
// A name server that never answers, for time limits that must cover name resolution. It
// binds UDP port 53 on a loopback address of its own and reads nothing. Code under test
// reaches it through resolver settings (an /etc/resolv.conf naming it and an
// /etc/nsswitch.conf that asks DNS after /etc/hosts) bind-mounted in a mount namespace of
// one thread, so that the host's files and the rest of the test program stay untouched:
//
//   support::SilentNameServer dns;
//   ASSERT_TRUE(dns.runInside([&] { ... }));  // look-ups made there (and in threads
//                                             // started from there) go to the silent server

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

namespace support {

class SilentNameServer {
 public:
  SilentNameServer();  // throws when no loopback address can be bound
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Runs `body` on a thread of its own that sees the private resolver settings, and waits
  // for it. Fails when the namespace cannot be made (needs root).
  testing::AssertionResult runInside(const std::function<void()>& body) const;

  // Queries that have arrived so far.
  int queries();

 private:
  testing::AssertionResult enterOnThisThread() const;

  int fd_ = -1;
  int queries_ = 0;
  std::filesystem::path dir_;
};

}  // namespace support
