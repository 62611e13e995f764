#pragma once
// The daemon's end of the local socket, played by the test: it records every frame it
// receives and answers each with a fixed reply. The whole test binary runs in a private
// mount namespace with an empty temporary directory on /opt/olvane, so the fixed socket
// path is the test's own.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakeecap {

class FakeDaemon {
 public:
  // held: read each frame, then answer only once release() is called (a slow platform, or
  // with no release at all, a daemon that never answers). Connections are served one at a
  // time, so the ones behind a held connection wait too.
  explicit FakeDaemon(std::string reply, bool held = false);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::vector<std::string> frames() const;
  void release();

 private:
  void serve();

  int listener_ = -1;
  std::string reply_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool held_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace fakeecap
