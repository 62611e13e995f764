#pragma once
// The module's one event loop for exchanges with the daemon: a single thread of its own
// that drives every exchange with epoll, so a daemon that takes its time holds a socket and
// a little memory, never a thread. The proxy's thread hands a frame over and goes on; the
// loop runs the exchange to its end or its deadline; the proxy's thread later collects the
// outcome (deliverFinished) and applies it. Outcomes travel only through this object: the
// loop never touches a transaction.
//
// Bounded: at most `limit` exchanges are in flight (handed over and not yet delivered). A
// frame beyond that is refused at once and its request goes on unchanged, so a stuck daemon
// costs the proxy at most `limit` sockets and their frames and replies.
//
// Every exchange handed over ends in exactly one outcome for its transaction, whatever
// happens on the way: an exception on the loop's thread, or the loop's end, posts a failure
// from the exchange's ticket, and its place is given back when that outcome has been
// delivered or dropped. Deadlines and the pauses of a daemon that does not accept are kept
// in time order, so a wake-up costs the exchanges that are due, not every exchange.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "daemon_exchange.hpp"

namespace Adapter {

// Shared by a transaction and its exchange: once the host has ended the transaction, the
// exchange is abandoned, its connection closed and its outcome dropped.
class ExchangeClaim {
 public:
  void abandon() { abandoned_.store(true, std::memory_order_release); }
  bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }

 private:
  friend class ExchangeLoop;
  std::atomic<bool> abandoned_{false};
  std::uint64_t id_ = 0;  // the exchange's key in its loop, set when it is handed over
};

class ExchangeLoop {
 public:
  using Clock = DaemonExchange::Clock;

  // Far above any rate of logins: each costs one socket and at most its frame and reply.
  static constexpr std::size_t defaultLimit = 1024;
  // A daemon whose accept queue is full is tried again after a pause that doubles from the
  // first to the longest: a few dozen attempts per exchange in the default bound.
  static constexpr std::chrono::milliseconds firstConnectPause{1};
  static constexpr std::chrono::milliseconds longestConnectPause{100};

  // Called on the thread that runs deliverFinished, with the exchange's outcome.
  using Done = std::function<void(ExchangeOutcome)>;

  enum class Submitted {
    accepted,
    atLimit,          // `limit` exchanges are in flight
    loopUnavailable,  // the loop's thread, epoll or wake-up descriptor could not be made
  };

  // Where the loop's thread lets an observer look, or throw as a fault would.
  enum class Point {
    taken,      // a batch of submitted exchanges was taken, none yet registered
    stepped,    // an exchange took a step
    retrying,   // a paused exchange tries to connect again
  };
  using Observer = std::function<void(Point)>;

  explicit ExchangeLoop(std::size_t limit = defaultLimit, Observer observer = {});
  // Ends the loop: open exchanges are closed and every outcome not yet delivered is dropped.
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

  // Hands one exchange to the loop; it must end by the deadline. Nothing is taken unless
  // the answer is `accepted`.
  Submitted submit(std::string frame, Clock::time_point deadline,
                   std::shared_ptr<ExchangeClaim> claim, Done done);
  // Marks the claim abandoned and has the loop close its exchange soon.
  void abandon(ExchangeClaim& claim);

  // Exchanges handed over and not yet delivered (or dropped).
  std::size_t outstanding() const { return inFlight_.load(std::memory_order_acquire); }
  // While every exchange in flight waits out a pause (a daemon that does not accept), the
  // earliest time one of them can move again: no outcome comes before it, so the proxy's
  // thread need not look sooner. Nothing when an outcome may come at any time.
  std::optional<Clock::time_point> quietUntil() const;

  // Runs the Done of every finished exchange whose claim still stands, in the order they
  // finished, each on its own: one that throws does not keep the others from theirs.
  // Returns how many threw.
  std::size_t deliverFinished();

 private:
  // One place in flight, given back when its holder ends.
  class Slot {
   public:
    explicit Slot(std::atomic<std::size_t>& count) : count_(&count) {}
    Slot(Slot&& other) noexcept : count_(std::exchange(other.count_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (count_) count_->fetch_sub(1, std::memory_order_acq_rel);
    }

   private:
    std::atomic<std::size_t>* count_;
  };

  struct Finished {
    std::shared_ptr<ExchangeClaim> claim;
    Done done;
    ExchangeOutcome outcome;
    Slot slot;
  };

  // The promise of one outcome to a transaction. Destroyed before it has posted one, it
  // posts a failure: no path out of the loop leaves a transaction waiting.
  class Ticket {
   public:
    Ticket(ExchangeLoop& loop, std::shared_ptr<ExchangeClaim> claim, Done done, Slot slot)
        : loop_(&loop), claim_(std::move(claim)), done_(std::move(done)), slot_(std::move(slot)) {}
    Ticket(Ticket&& other) noexcept
        : loop_(std::exchange(other.loop_, nullptr)),
          claim_(std::move(other.claim_)),
          done_(std::move(other.done_)),
          slot_(std::move(other.slot_)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();

    const ExchangeClaim& claim() const { return *claim_; }
    void post(ExchangeOutcome outcome);

   private:
    ExchangeLoop* loop_;  // null once posted, or moved from
    std::shared_ptr<ExchangeClaim> claim_;
    Done done_;
    Slot slot_;
  };

  using Timers = std::multimap<Clock::time_point, std::uint64_t>;

  struct Job {
    std::unique_ptr<DaemonExchange> exchange;
    Ticket ticket;
    std::uint64_t id = 0;
    Timers::iterator timer{};  // its one entry in timers_, once registered
    bool timed = false;
    bool paused = false;  // waiting out a pause, not the socket
    std::chrono::milliseconds nextPause = firstConnectPause;
    uint32_t events = 0;  // registered with epoll; 0 for none
  };

  bool startLocked();
  void wake();
  void run();
  void runOnce();
  void notice(Point point) const;
  void takeSubmitted();
  void dropAbandoned();
  void step(std::uint64_t id, DaemonExchange::Wait wait);
  void advance(std::uint64_t id);
  void fireTimers();
  void pause(Job& job);
  void setPaused(Job& job, bool paused);
  void publishQuiet();
  void arm(Job& job, Clock::time_point when);
  void finish(std::uint64_t id);
  void remove(std::uint64_t id);
  void failAll();
  int waitMilliseconds() const;

  const std::size_t limit_;
  const Observer observer_;
  int epollFd_ = -1;
  // An eventfd: new jobs, abandoned claims, or the end. Made under mutex_ before the thread
  // starts, closed after it has ended: read without the lock.
  std::atomic<int> wakeFd_{-1};
  // A wake-up written and not yet taken by the loop: the proxy's thread writes the eventfd
  // only when there is none, so a burst of exchanges costs it one system call, not one each.
  std::atomic<bool> wakePending_{false};
  // finished_ holds outcomes: the proxy's thread, which looks on every turn of its loop,
  // takes the lock only then.
  std::atomic<bool> finishedReady_{false};
  std::atomic<bool> stopping_{false};  // written under mutex_, read by the loop without it

  std::atomic<std::size_t> inFlight_{0};
  // quietUntil() as a count of clock ticks; 0 for none. Written under mutex_.
  std::atomic<Clock::rep> quietUntil_{0};
  // Shared with the proxy's thread.
  mutable std::mutex mutex_;
  std::vector<Finished> finished_;
  std::vector<Job> submitted_;
  std::vector<std::uint64_t> abandoned_;
  std::uint64_t nextId_ = 1;
  std::thread thread_;

  // The loop thread's own.
  std::unordered_map<std::uint64_t, Job> active_;
  Timers timers_;  // each active exchange's next deadline or end of pause
  std::size_t paused_ = 0;  // active exchanges waiting out a pause
};

}  // namespace Adapter
