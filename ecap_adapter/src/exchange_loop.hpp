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

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
  std::atomic<bool> abandoned_{false};
};

class ExchangeLoop {
 public:
  // Far above any rate of logins: each costs one socket and at most its frame and reply.
  static constexpr std::size_t defaultLimit = 1024;

  // Called on the thread that runs deliverFinished, with the exchange's outcome.
  using Done = std::function<void(ExchangeOutcome)>;

  explicit ExchangeLoop(std::size_t limit = defaultLimit);
  // Ends the loop: open exchanges are closed and every outcome not yet delivered is dropped.
  ~ExchangeLoop();
  ExchangeLoop(const ExchangeLoop&) = delete;
  ExchangeLoop& operator=(const ExchangeLoop&) = delete;

  // Hands one exchange to the loop; it must end by the deadline. False, with nothing taken,
  // when `limit` exchanges are in flight or the loop cannot be started.
  bool submit(std::string frame, DaemonExchange::Clock::time_point deadline,
              std::shared_ptr<ExchangeClaim> claim, Done done);
  // Marks the claim abandoned and has the loop close its exchange soon.
  void abandon(ExchangeClaim& claim);

  // Exchanges handed over and not yet delivered (or dropped).
  std::size_t outstanding() const;

  // Runs the Done of every finished exchange whose claim still stands, in the order they
  // finished.
  void deliverFinished();

 private:
  struct Job {
    std::unique_ptr<DaemonExchange> exchange;
    std::shared_ptr<ExchangeClaim> claim;
    Done done;
    DaemonExchange::Clock::time_point pausedUntil{};  // while waiting to connect again
    uint32_t events = 0;                               // registered with epoll; 0 for none
  };
  struct Finished {
    std::shared_ptr<ExchangeClaim> claim;
    Done done;
    ExchangeOutcome outcome;
  };

  bool startLocked();
  void wake();
  void run();
  void runOnce();
  void takeSubmitted();
  void step(std::uint64_t id, DaemonExchange::Wait wait);
  void advance(std::uint64_t id);
  void sweep();  // deadlines, ended pauses, abandoned claims
  void finish(std::uint64_t id);
  void drop(std::uint64_t id);
  void failAll(const char* line);
  int waitMilliseconds() const;

  const std::size_t limit_;
  int epollFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: new jobs, abandoned claims, or the end

  // Shared with the proxy's thread.
  mutable std::mutex mutex_;
  std::vector<Job> submitted_;
  std::vector<Finished> finished_;
  std::size_t inFlight_ = 0;
  bool stopping_ = false;
  std::thread thread_;

  // The loop thread's own.
  std::unordered_map<std::uint64_t, Job> active_;
  std::uint64_t nextId_ = 1;
};

}  // namespace Adapter
