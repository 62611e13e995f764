/*
 * An accept thread starts one further thread per connection, which reads to end of stream, works
 * out the reply, may wait under a hold, then sends and closes. Frames, held count, open
 * descriptors and both flags sit behind one mutex, and one condition variable wakes held replies
 * and waiting tests alike. Destruction ends accepting first, then the connections.
 */
#include "support/fake_daemon.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {

FakeDaemon::FakeDaemon(std::filesystem::path socket, Reply reply, std::optional<Hold> hold)
    : path_(std::move(socket)), reply_(std::move(reply)), hold_(std::move(hold)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
  ::unlink(path_.c_str());
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    // Copied before close(), which may overwrite errno.
    const std::string cause = std::strerror(errno);
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("fake daemon cannot listen on " + path_.string() + ": " + cause);
  }
  // Started last, so a constructor that throws leaves no running thread behind.
  thread_ = std::thread([this] { serve(); });
}

FakeDaemon::FakeDaemon(std::filesystem::path socket, std::string reply, bool held)
    : FakeDaemon(
          std::move(socket), [reply = std::move(reply)](const std::string&) { return reply; },
          held ? std::optional<Hold>(Hold{.applies = [](const std::string&) { return true; }}) : std::nullopt) {}

FakeDaemon::~FakeDaemon() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes the blocked accept
  // Only the accept thread adds to connections_, so after this join the list can be walked without
  // the lock, which the connection threads still need to finish.
  thread_.join();
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // A peer that never finishes its frame must not keep a connection thread reading.
    for (const int conn : open_) ::shutdown(conn, SHUT_RDWR);
  }
  changed_.notify_all();
  for (auto& connection : connections_) connection.join();
  ::close(listener_);
  ::unlink(path_.c_str());
}

std::vector<std::string> FakeDaemon::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t FakeDaemon::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool FakeDaemon::waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

bool FakeDaemon::waitUntilNoneHeld(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return held_ == 0; });
}

void FakeDaemon::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

void FakeDaemon::serve() {
  while (true) {
    const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::lock_guard lock(mutex_);
    // Entered before its thread can run, so the erase in answer() cannot come first.
    open_.insert(conn);
    connections_.emplace_back([this, conn] { answer(conn); });
  }
}

void FakeDaemon::answer(int conn) {
  std::string frame;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(conn, chunk, sizeof chunk)) > 0) frame.append(chunk, static_cast<size_t>(n));

  // Runs outside the lock, so connections may call it at the same time.
  const std::string reply = reply_(frame);
  bool answering = true, holding = false;
  std::unique_lock lock(mutex_);
  frames_.push_back(frame);
  // The predicate runs with the mutex held: calling frames() or held() from it would deadlock.
  if (hold_ && !released_ && hold_->applies(frame)) {
    holding = true;
    ++held_;
    changed_.notify_all();
    // Waiting gives up the mutex, so other connections go on meanwhile.
    changed_.wait_for(lock, hold_->duration, [&] { return stopping_ || released_; });
    answering = hold_->answer;
  }
  lock.unlock();
  if (answering) ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  lock.lock();
  // Counted as held until the reply is out, so that a test can wait for it to have left.
  if (holding) --held_;
  // Erased and closed under one lock, so the destructor cannot shut down a reused descriptor
  // number.
  open_.erase(conn);
  ::close(conn);
  changed_.notify_all();
}

}  // namespace support
