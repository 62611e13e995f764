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

constexpr int eventsPerWait = 64;
// The wake-up descriptor's mark in epoll; every exchange has a larger one.
constexpr std::uint64_t wakeMark = 0;

// What a transaction learns when its exchange was cut off by a fault on the loop's thread
// or by the loop's end: its body passes unchanged.
ExchangeOutcome failedOutcome() { return {{}, "\nLocal socket exchange failed"}; }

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

// ---- Ticket ----

void ExchangeLoop::Ticket::post(ExchangeOutcome outcome) {
  ExchangeLoop* const loop = std::exchange(loop_, nullptr);
  if (!loop) return;
  // An abandoned claim's outcome is dropped here; its place is given back with the ticket.
  if (claim_->abandoned()) return;
  std::lock_guard lock(loop->mutex_);
  loop->finished_.push_back(
      {std::move(claim_), std::move(done_), std::move(outcome), std::move(slot_)});
  loop->finishedReady_.store(true, std::memory_order_release);
}

ExchangeLoop::Ticket::~Ticket() {
  if (!loop_) return;
  try {
    post(failedOutcome());
  } catch (...) {
    // Out of memory for the queue entry: the place is still given back with the slot.
  }
}

// ---- ExchangeLoop ----

ExchangeLoop::ExchangeLoop(std::size_t limit, Observer observer)
    : limit_(limit), observer_(std::move(observer)) {}

ExchangeLoop::~ExchangeLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  wake();
  if (thread_.joinable()) thread_.join();
  failAll();  // closes the sockets still open
  std::vector<Job> notTaken;
  {
    std::lock_guard lock(mutex_);
    notTaken.swap(submitted_);
  }
  notTaken.clear();
  if (const int fd = wakeFd_.load(std::memory_order_acquire); fd >= 0) ::close(fd);
  if (epollFd_ >= 0) ::close(epollFd_);
}

ExchangeLoop::Submitted ExchangeLoop::submit(std::string frame, Clock::time_point deadline,
                                             std::shared_ptr<ExchangeClaim> claim, Done done) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_.load(std::memory_order_relaxed)) return Submitted::loopUnavailable;
    if (inFlight_.load(std::memory_order_acquire) >= limit_) return Submitted::atLimit;
    if (!startLocked()) return Submitted::loopUnavailable;
    if (!claim) claim = std::make_shared<ExchangeClaim>();
    claim->id_ = nextId_++;
    auto exchange = std::make_unique<DaemonExchange>(std::move(frame), deadline);
    inFlight_.fetch_add(1, std::memory_order_acq_rel);
    Slot slot(inFlight_);
    const std::uint64_t id = claim->id_;
    submitted_.push_back(
        {std::move(exchange), Ticket(*this, std::move(claim), std::move(done), std::move(slot)),
         id});
    quietUntil_.store(0, std::memory_order_release);
  }
  wake();
  return Submitted::accepted;
}

std::optional<ExchangeLoop::Clock::time_point> ExchangeLoop::quietUntil() const {
  const Clock::rep ticks = quietUntil_.load(std::memory_order_acquire);
  if (ticks == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(ticks));
}

void ExchangeLoop::abandon(ExchangeClaim& claim) {
  claim.abandon();
  {
    std::lock_guard lock(mutex_);
    if (claim.id_ == 0) return;  // never handed over
    abandoned_.push_back(claim.id_);
  }
  wake();
}

std::size_t ExchangeLoop::deliverFinished() {
  if (!finishedReady_.load(std::memory_order_acquire)) return 0;
  std::vector<Finished> ready;
  {
    std::lock_guard lock(mutex_);
    finishedReady_.store(false, std::memory_order_relaxed);
    ready.swap(finished_);
  }
  std::size_t failed = 0;
  for (auto& finished : ready) {
    try {
      if (!finished.claim->abandoned()) finished.done(std::move(finished.outcome));
    } catch (...) {
      ++failed;
    }
  }
  return failed;  // every place is given back as `ready` ends
}

// The loop starts with the first exchange, not when the module loads: the proxy may load
// modules in a process that then forks, and threads do not survive a fork.
bool ExchangeLoop::startLocked() {
  if (thread_.joinable()) return true;
  if (epollFd_ < 0) epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (wakeFd_.load(std::memory_order_relaxed) < 0)
    wakeFd_.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), std::memory_order_release);
  const int wakeFd = wakeFd_.load(std::memory_order_relaxed);
  if (epollFd_ < 0 || wakeFd < 0) return false;
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = wakeMark;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd, &wakeEvent) != 0 && errno != EEXIST)
    return false;
  const AllSignalsBlocked blocked;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Called after the change the loop must see was made under mutex_. The loop drains the
// eventfd, clears the pending mark and only then takes the changes under mutex_: a change
// that finds the mark still set is taken then, and one made after that taking finds the
// mark clear and writes again. None is left unseen.
void ExchangeLoop::wake() {
  const int fd = wakeFd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  if (wakePending_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  if (::write(fd, &one, sizeof one) != sizeof one)
    wakePending_.store(false, std::memory_order_release);  // a later change tries again
}

void ExchangeLoop::run() {
  while (!stopping_.load(std::memory_order_acquire)) {
    // Nothing thrown may leave the module's thread: the exchanges open at that moment end
    // with a failure each, and their bodies pass unchanged.
    try {
      runOnce();
    } catch (...) {
      failAll();
    }
  }
}

void ExchangeLoop::runOnce() {
  epoll_event events[eventsPerWait];
  const int ready = ::epoll_wait(epollFd_, events, eventsPerWait, waitMilliseconds());
  for (int i = 0; i < ready; ++i) {
    if (events[i].data.u64 == wakeMark) {
      // Drained first, then the mark cleared, then the changes taken: a wake-up written
      // after the draining is either seen in this taking or still pending.
      std::uint64_t count;
      [[maybe_unused]] const auto drained =
          ::read(wakeFd_.load(std::memory_order_relaxed), &count, sizeof count);
      wakePending_.store(false, std::memory_order_seq_cst);
      takeSubmitted();
      dropAbandoned();
    } else {
      advance(events[i].data.u64);
    }
  }
  fireTimers();
  publishQuiet();
}

void ExchangeLoop::publishQuiet() {
  std::lock_guard lock(mutex_);
  const bool quiet = !active_.empty() && paused_ == active_.size() && submitted_.empty() &&
                     finished_.empty() && abandoned_.empty();
  quietUntil_.store(quiet ? timers_.begin()->first.time_since_epoch().count() : 0,
                    std::memory_order_release);
}

void ExchangeLoop::notice(Point point) const {
  if (observer_) observer_(point);
}

void ExchangeLoop::takeSubmitted() {
  std::vector<Job> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(submitted_);
  }
  if (taken.empty()) return;
  notice(Point::taken);
  for (auto& job : taken) {
    const std::uint64_t id = job.id;
    DaemonExchange& exchange = *job.exchange;
    active_.emplace(id, std::move(job));
    step(id, exchange.sendToOlvane());
  }
}

void ExchangeLoop::dropAbandoned() {
  std::vector<std::uint64_t> ids;
  {
    std::lock_guard lock(mutex_);
    ids.swap(abandoned_);
  }
  for (const auto id : ids) remove(id);  // an exchange already ended is no longer there
}

void ExchangeLoop::advance(std::uint64_t id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return;  // ended earlier in this round
  step(id, it->second.exchange->proceed());
}

// Registers what the exchange waits for next, or ends it.
void ExchangeLoop::step(std::uint64_t id, DaemonExchange::Wait wait) {
  notice(Point::stepped);
  Job& job = active_.at(id);
  const auto deadline = job.exchange->deadline();
  std::uint32_t wanted = 0;
  switch (wait) {
    case DaemonExchange::Wait::finished:
      return finish(id);
    case DaemonExchange::Wait::pause:
      pause(job);
      break;
    case DaemonExchange::Wait::writable:
      wanted = EPOLLOUT;
      setPaused(job, false);
      arm(job, deadline);
      break;
    case DaemonExchange::Wait::readable:
      wanted = EPOLLIN;
      setPaused(job, false);
      arm(job, deadline);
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

// A pause ends on the next multiple of its length on the clock, so that exchanges paused
// at different moments try again together: one connect for all of them, and one wake-up.
// It is never longer than its length, so a daemon that accepts again is found within the
// longest pause.
void ExchangeLoop::pause(Job& job) {
  setPaused(job, true);
  const auto length = job.nextPause.count();
  const auto now = std::chrono::floor<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  const Clock::time_point end(std::chrono::milliseconds{(now.count() / length + 1) * length});
  arm(job, std::min(job.exchange->deadline(), end));
  job.nextPause = std::min(job.nextPause * 2, longestConnectPause);
}

void ExchangeLoop::setPaused(Job& job, bool paused) {
  if (job.paused == paused) return;
  job.paused = paused;
  if (paused)
    ++paused_;
  else
    --paused_;
}

// The exchange's one timer: its deadline, or the end of its pause when that comes first.
void ExchangeLoop::arm(Job& job, Clock::time_point when) {
  if (job.timed) {
    if (job.timer->first == when) return;
    timers_.erase(job.timer);
  }
  job.timer = timers_.emplace(when, job.id);
  job.timed = true;
}

// Exchanges whose pause ends together learn from the first of them whether the daemon's
// queue is still full: one connect per round, however many exchanges wait.
void ExchangeLoop::fireTimers() {
  const auto now = Clock::now();
  bool queueFull = false;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const std::uint64_t id = timers_.begin()->second;
    timers_.erase(timers_.begin());
    const auto it = active_.find(id);
    if (it == active_.end()) continue;
    Job& job = it->second;
    job.timed = false;
    if (now >= job.exchange->deadline()) {
      job.exchange->timeOut();
      finish(id);
    } else if (job.paused && queueFull) {
      pause(job);
    } else {
      notice(Point::retrying);
      advance(id);
      const auto again = active_.find(id);
      queueFull = again != active_.end() && again->second.paused;
    }
  }
}

void ExchangeLoop::finish(std::uint64_t id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return;
  it->second.ticket.post(it->second.exchange->takeOutcome());
  remove(id);
}

// Ends the exchange's part in the loop: its timer, its socket, and its ticket, which posts
// a failure unless an outcome went before.
void ExchangeLoop::remove(std::uint64_t id) {
  const auto it = active_.find(id);
  if (it == active_.end()) return;
  if (it->second.timed) timers_.erase(it->second.timer);
  setPaused(it->second, false);
  active_.erase(it);
}

void ExchangeLoop::failAll() {
  timers_.clear();
  paused_ = 0;
  active_.clear();
}

// Until the nearest deadline or end of a pause; without exchanges, until woken.
int ExchangeLoop::waitMilliseconds() const {
  if (timers_.empty()) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

}  // namespace Adapter
