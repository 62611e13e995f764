#include "sessionstate/state_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "enrollment/atomic_file.hpp"
#include "logging/logging.hpp"
#include "sessionstate/format.hpp"

namespace sessionstate {

namespace {

enum class Read { missing, read, failed };

// The whole file, up to kMaxStateFileSize; `reason` says why it could not be read.
Read readWhole(const std::string& path, std::string& text, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read::missing;
    reason = std::strerror(errno);
    return Read::failed;
  }
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > kMaxStateFileSize) {
      reason = fmt::format("larger than {} bytes", kMaxStateFileSize);
      break;
    }
  }
  ::close(fd);
  return reason.empty() ? Read::read : Read::failed;
}

void setAside(const std::string& path, const std::string& reason) {
  const std::string aside = path + std::string(kSetAsideSuffix);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    logging::Warningf("Session state file {} cannot be used ({}) nor set aside ({}): starting with no sessions", path,
                      reason, std::strerror(errno));
    return;
  }
  logging::Warningf("Session state file {} cannot be used ({}): set aside as {}, starting with no sessions", path,
                    reason, aside);
}

}  // namespace

std::vector<control::StoredSession> loadOrSetAside(const std::string& path) {
  std::string text, reason;
  switch (readWhole(path, text, reason)) {
    case Read::missing:
      logging::Infof("No session state file {}: starting with no sessions", path);
      return {};
    case Read::failed:
      setAside(path, reason);
      return {};
    case Read::read:
      break;
  }
  auto sessions = decode(text);
  if (!sessions) {
    setAside(path, sessions.error().message);
    return {};
  }
  logging::Infof("Restored {} sessions from {}", sessions->size(), path);
  return std::move(*sessions);
}

StateWriter::StateWriter(std::string path, Snapshot snapshot, std::chrono::milliseconds coalesce)
    : path_(std::move(path)), snapshot_(std::move(snapshot)), coalesce_(coalesce),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

StateWriter::~StateWriter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  flush();
}

void StateWriter::changed() {
  {
    std::lock_guard lock(mutex_);
    if (pending_) return;
    pending_ = true;
  }
  wake_.notify_all();
}

void StateWriter::flush() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return !writing_; });
  if (pending_) writePending(lock);
}

void StateWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [this] { return pending_ && !writing_; })) return;
    // Changes that follow within the window join this write.
    wake_.wait_for(lock, stop, coalesce_, [] { return false; });
    if (stop.stop_requested()) return;
    if (pending_ && !writing_) writePending(lock);  // else a flush took it
  }
}

void StateWriter::writePending(std::unique_lock<std::mutex>& lock) {
  pending_ = false;
  writing_ = true;
  lock.unlock();
  write();
  lock.lock();
  writing_ = false;
  wake_.notify_all();
}

void StateWriter::write() {
  const std::string text = encode(snapshot_());
  constexpr enrollment::FileMode kPrivate{0600, false, true};
  constexpr enrollment::FileRole kRole{"Failed to create session state file", "Failed to write session state file"};
  auto written = enrollment::replaceFile(path_, text, kPrivate, kRole);
  if (!written) {
    if (!std::exchange(failing_, true))
      logging::Warningf("{}: sessions announced from now on may not survive a restart", written.error());
    return;
  }
  if (std::exchange(failing_, false)) logging::Infof("Session state file {} written again", path_);
}

}  // namespace sessionstate
