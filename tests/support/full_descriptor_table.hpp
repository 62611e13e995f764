#pragma once
// This process's descriptor table, filled up to a lowered limit (EMFILE for every new
// descriptor) until release, or the end of its scope, gives the descriptors and the limit
// back. Whatever the test needs later (its io_context's reactor, its peers' sockets) must
// exist before.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace support {

class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);  // quick to fill
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    int fd;
    while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0) filled_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~FullDescriptorTable() { release(); }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;

  bool full() const { return full_; }
  void release() {
    for (int fd : filled_) ::close(fd);
    filled_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> filled_;
  bool full_ = false;
};

}  // namespace support
