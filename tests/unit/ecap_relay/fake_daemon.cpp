/*
 * Serves the local socket from one background thread, inside a mount namespace set up before the
 * tests run. The constructor binds and listens before it starts that thread, so a client can
 * connect as soon as it returns. The thread records each frame under the mutex, waits there while
 * replies are held, then answers and closes the connection.
 */
#include "fake_daemon.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "ecap_relay.hpp"
#include "localframe/localframe.hpp"

namespace fakeecap {
namespace fs = std::filesystem;
namespace {

// Gives the test process its own /opt/olvane before any test (or thread) starts.
class PrivateOlvaneRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root: " << std::strerror(errno);
    // Mounts may be shared with the parent namespace, so propagation is cut first; otherwise the
    // bind mount below could show up outside the test.
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    std::string dir = (fs::temp_directory_path() / "olvane-adapter-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    fs::create_directories("/opt/olvane");
    ASSERT_EQ(::mount(dir_.c_str(), "/opt/olvane", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    // Created after the bind mount, so the directory lands in the temporary one.
    fs::create_directories("/opt/olvane/sockets");
  }
  void TearDown() override {
    ::umount("/opt/olvane");
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  fs::path dir_;
};

[[maybe_unused]] auto* const privateRoot =
    ::testing::AddGlobalTestEnvironment(new PrivateOlvaneRoot);

}  // namespace

FakeDaemon::FakeDaemon(std::string reply, bool held) : reply_(std::move(reply)), held_(held) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, localframe::kSocketPath, sizeof address.sun_path - 1);
  ::unlink(localframe::kSocketPath);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 8) != 0)
    throw std::runtime_error(std::string("fake daemon cannot listen: ") + std::strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::~FakeDaemon() {
  // Must come before the join: a thread waiting on a held reply is not in accept, so the shutdown
  // alone would not wake it.
  release();
  ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(listener_);
  ::unlink(localframe::kSocketPath);
}

void FakeDaemon::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  released_.notify_all();
}

std::vector<std::string> FakeDaemon::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void FakeDaemon::serve() {
  while (true) {
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    std::string frame;
    char chunk[4096];
    // A frame has no length check here: it ends when the client closes its writing side and read
    // returns 0.
    ssize_t n;
    while ((n = ::read(conn, chunk, sizeof chunk)) > 0) frame.append(chunk, static_cast<size_t>(n));
    {
      std::unique_lock lock(mutex_);
      // Recorded before the wait, so frames() shows a request whose reply is still held; the wait
      // gives up the mutex meanwhile.
      frames_.push_back(frame);
      released_.wait(lock, [this] { return !held_; });
    }
    ::send(conn, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }
}

}  // namespace fakeecap
