#pragma once
// The daemon's end of the local socket, played by the test: it records every frame it
// receives (what the client sent before it shut down writing) and answers each as the
// test says. Each connection is served on a thread of its own, so a held reply holds back
// no other.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace support {

class FakeDaemon {
 public:
  // The reply to one frame.
  using Reply = std::function<std::string(const std::string& frame)>;

  // Replies to the frames it applies to wait for `duration`, release() or the end of the
  // daemon, then go out only if `answer` is set.
  struct Hold {
    std::function<bool(const std::string& frame)> applies;
    std::chrono::milliseconds duration = std::chrono::hours(24);
    bool answer = true;
  };

  FakeDaemon(std::filesystem::path socket, Reply reply, std::optional<Hold> hold = std::nullopt);
  // The same reply to every frame; held: every reply waits for release() (a slow platform,
  // or with no release at all, a daemon that never answers).
  FakeDaemon(std::filesystem::path socket, std::string reply, bool held = false);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::filesystem::path& socket() const { return path_; }
  std::vector<std::string> frames() const;
  // Replies being held back right now.
  std::size_t held() const;
  bool waitForHeld(std::size_t count, std::chrono::milliseconds timeout) const;
  bool waitUntilNoneHeld(std::chrono::milliseconds timeout) const;
  // Ends every hold in progress, and holds no reply from then on.
  void release();

 private:
  void serve();
  void answer(int conn);

  std::filesystem::path path_;
  Reply reply_;
  std::optional<Hold> hold_;
  int listener_ = -1;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> frames_;
  std::set<int> open_;
  std::size_t held_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace support
