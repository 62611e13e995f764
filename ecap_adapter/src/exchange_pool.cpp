#include "exchange_pool.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <system_error>

namespace Adapter {
namespace {

// Blocks every signal on the calling thread for its lifetime, so that threads started
// meanwhile inherit the mask: the proxy's signal handlers must keep running on its own
// thread, never on one of ours.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

ExchangePool::ExchangePool(std::size_t workers, std::size_t queueLimit)
    : workerCount_(workers), queueLimit_(queueLimit) {}

ExchangePool::~ExchangePool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  jobReady_.notify_all();
  if (cancelFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(cancelFd_, &one, sizeof one);
  }
  for (auto& worker : workers_) worker.join();
  if (cancelFd_ >= 0) ::close(cancelFd_);
}

bool ExchangePool::submit(std::string frame, DaemonExchange::Clock::time_point deadline,
                          Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || !startWorkersLocked() ||
        queued_.size() + running_ >= workers_.size() + queueLimit_)
      return false;
    queued_.push_back({std::move(frame), deadline, std::move(done), {}});
  }
  jobReady_.notify_one();
  return true;
}

// Workers start with the first exchange, not when the module loads: the proxy may load
// modules in a process that then forks, and threads do not survive a fork.
bool ExchangePool::startWorkersLocked() {
  if (!workers_.empty()) return true;
  if (cancelFd_ < 0) cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancelFd_ < 0) return false;
  const AllSignalsBlocked blocked;
  try {
    for (std::size_t i = 0; i < workerCount_; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error&) {
    // Fewer threads than planned still work; none at all means no exchanges.
  }
  return !workers_.empty();
}

std::size_t ExchangePool::outstanding() const {
  std::lock_guard lock(mutex_);
  return queued_.size() + running_ + finished_.size();
}

void ExchangePool::deliverFinished() {
  std::vector<Job> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(finished_);
  }
  for (auto& job : ready) job.done(std::move(job.outcome));
}

void ExchangePool::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    jobReady_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    Job job = std::move(queued_.front());
    queued_.pop_front();
    ++running_;
    lock.unlock();

    job.outcome = DaemonExchange(job.deadline, cancelFd_).run(job.frame);

    lock.lock();
    --running_;
    finished_.push_back(std::move(job));
  }
}

}  // namespace Adapter
