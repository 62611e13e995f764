#include "exchange_loop.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <system_error>

namespace Adapter {
namespace {

using Clock = DaemonExchange::Clock;
using namespace std::chrono_literals;

// How long to wait before connecting again when the daemon's accept queue is full.
constexpr auto connectRetryPause = 1ms;
constexpr int eventsPerWait = 64;
// The wake-up descriptor's mark in epoll; every exchange has a larger one.
constexpr std::uint64_t wakeMark = 0;

// Blocks every signal on the calling thread for its lifetime, so that threads started
// meanwhile inherit the mask: the proxy's signal handlers must keep running on its own
// thread, never on ours.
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

ExchangeLoop::ExchangeLoop(std::size_t limit) : limit_(limit) {}

ExchangeLoop::~ExchangeLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  active_.clear();  // closes the sockets still open
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
}

bool ExchangeLoop::submit(std::string frame, Clock::time_point deadline,
                          std::shared_ptr<ExchangeClaim> claim, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || inFlight_ >= limit_ || !startLocked()) return false;
    if (!claim) claim = std::make_shared<ExchangeClaim>();
    submitted_.push_back(
        {std::make_unique<DaemonExchange>(std::move(frame), deadline), std::move(claim),
         std::move(done)});
    ++inFlight_;
  }
  wake();
  return true;
}

void ExchangeLoop::abandon(ExchangeClaim& claim) {
  claim.abandon();
  wake();
}

std::size_t ExchangeLoop::outstanding() const {
  std::lock_guard lock(mutex_);
  return inFlight_;
}

void ExchangeLoop::deliverFinished() {
  std::vector<Finished> ready;
  {
    std::lock_guard lock(mutex_);
    ready.swap(finished_);
    inFlight_ -= ready.size();
  }
  for (auto& finished : ready)
    if (!finished.claim->abandoned()) finished.done(std::move(finished.outcome));
}

// The loop starts with the first exchange, not when the module loads: the proxy may load
// modules in a process that then forks, and threads do not survive a fork.
bool ExchangeLoop::startLocked() {
  if (thread_.joinable()) return true;
  if (epollFd_ < 0) epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epollFd_ < 0 || wakeFd_ < 0) return false;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = wakeMark;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wakeEvent) != 0 && errno != EEXIST)
    return false;
  const AllSignalsBlocked blocked;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ExchangeLoop::wake() {
  int fd;
  {
    std::lock_guard lock(mutex_);
    fd = wakeFd_;
  }
  if (fd < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(fd, &one, sizeof one);
}

void ExchangeLoop::run() {
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Nothing thrown may leave the module's thread: the exchanges open at that moment end
    // with one line each, and their bodies pass unchanged.
    try {
      runOnce();
    } catch (const std::exception&) {
      failAll("\nLocal socket exchange failed");
    } catch (...) {
      failAll("\nLocal socket exchange failed");
    }
  }
}

void ExchangeLoop::runOnce() {
  epoll_event events[eventsPerWait];
  const int ready = ::epoll_wait(epollFd_, events, eventsPerWait, waitMilliseconds());
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.u64 == wakeMark) {
      std::uint64_t count;
      [[maybe_unused]] const auto drained = ::read(wakeFd_, &count, sizeof count);
      takeSubmitted();
    } else {
      advance(events[i].data.u64);
    }
  }
  sweep();
}

void ExchangeLoop::takeSubmitted() {
  std::vector<Job> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(submitted_);
  }
  for (auto& job : taken) {
    const std::uint64_t id = nextId_++;
    DaemonExchange& exchange = *job.exchange;
    active_.emplace(id, std::move(job));
    step(id, exchange.sendToOlvane());
  }
}

void ExchangeLoop::advance(std::uint64_t id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return;  // ended earlier in this round
  step(id, it->second.exchange->proceed());
}

// Registers what the exchange waits for next, or ends it.
void ExchangeLoop::step(std::uint64_t id, DaemonExchange::Wait wait) {
  Job& job = active_.at(id);
  job.pausedUntil = {};
  std::uint32_t wanted = 0;
  switch (wait) {
    case DaemonExchange::Wait::finished:
      return finish(id);
    case DaemonExchange::Wait::pause:
      job.pausedUntil = Clock::now() + connectRetryPause;
      break;
    case DaemonExchange::Wait::writable:
      wanted = EPOLLOUT;
      break;
    case DaemonExchange::Wait::readable:
      wanted = EPOLLIN;
      break;
  }
  if (wanted == job.events) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = id;
  const int op = job.events == 0 ? EPOLL_CTL_ADD : wanted == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
  if (::epoll_ctl(epollFd_, op, job.exchange->fd(), &event) != 0) {
    job.exchange->fail("\nError");
    return finish(id);
  }
  job.events = wanted;
}

void ExchangeLoop::sweep() {
  const auto now = Clock::now();
  std::vector<std::uint64_t> abandoned, expired, resumed;
  for (const auto& [id, job] : active_) {
    if (job.claim->abandoned())
      abandoned.push_back(id);
    else if (now >= job.exchange->deadline())
      expired.push_back(id);
    else if (job.pausedUntil != Clock::time_point{} && now >= job.pausedUntil)
      resumed.push_back(id);
  }
  for (const auto id : abandoned) drop(id);
  for (const auto id : expired) {
    active_.at(id).exchange->timeOut();
    finish(id);
  }
  for (const auto id : resumed) advance(id);
}

void ExchangeLoop::finish(std::uint64_t id) {
  const auto it = active_.find(id);
  Finished finished{std::move(it->second.claim), std::move(it->second.done),
                    it->second.exchange->takeOutcome()};
  active_.erase(it);  // closes its socket, if still open
  std::lock_guard lock(mutex_);
  if (finished.claim->abandoned())
    --inFlight_;
  else
    finished_.push_back(std::move(finished));
}

void ExchangeLoop::drop(std::uint64_t id) {
  active_.erase(id);
  std::lock_guard lock(mutex_);
  --inFlight_;
}

void ExchangeLoop::failAll(const char* line) {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : active_) ids.push_back(entry.first);
  for (const auto id : ids) {
    active_.at(id).exchange->fail(line);
    finish(id);
  }
}

// Until the nearest deadline or end of a pause; without exchanges, until woken.
int ExchangeLoop::waitMilliseconds() const {
  if (active_.empty()) return -1;
  auto nearest = Clock::time_point::max();
  for (const auto& entry : active_) {
    const Job& job = entry.second;
    nearest = std::min(nearest, job.exchange->deadline());
    if (job.pausedUntil != Clock::time_point{}) nearest = std::min(nearest, job.pausedUntil);
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(nearest - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace Adapter
