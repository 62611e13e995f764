#pragma once
// The daemon's end of the local socket, played by the test: it records every frame it
// receives and answers each with a fixed reply. The whole test binary runs in a private
// mount namespace with an empty temporary directory on /opt/olvane, so the fixed socket
// path is the test's own.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakeecap {

class FakeDaemon {
 public:
  explicit FakeDaemon(std::string reply);
  ~FakeDaemon();
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  std::vector<std::string> frames() const;

 private:
  void serve();

  int listener_ = -1;
  std::string reply_;
  mutable std::mutex mutex_;
  std::vector<std::string> frames_;
  std::thread thread_;
};

}  // namespace fakeecap
