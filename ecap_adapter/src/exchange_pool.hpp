#pragma once
// The module's worker threads for exchanges with the daemon. The proxy's thread hands a
// frame over and goes on; a worker runs the exchange; the proxy's thread later collects the
// outcome (deliverFinished) and applies it. Outcomes travel only through this object: a
// worker never touches a transaction.
//
// Bounded both ways: a fixed number of workers and a fixed number of frames waiting for
// one (counted as every frame not yet finished beyond one per worker, so the bound does not
// depend on how quickly workers pick frames up). A frame that finds the queue full is
// refused at once and its request goes on unchanged, so a stuck daemon costs the proxy
// memory for at most that many bodies.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon_exchange.hpp"

namespace Adapter {

class ExchangePool {
 public:
  static constexpr std::size_t defaultWorkers = 8;
  static constexpr std::size_t defaultQueueLimit = 64;

  // Called on the thread that runs deliverFinished, with the exchange's outcome.
  using Done = std::function<void(ExchangeOutcome)>;

  explicit ExchangePool(std::size_t workers = defaultWorkers,
                        std::size_t queueLimit = defaultQueueLimit);
  // Cuts running exchanges short, drops every outcome not yet delivered and joins the workers.
  ~ExchangePool();
  ExchangePool(const ExchangePool&) = delete;
  ExchangePool& operator=(const ExchangePool&) = delete;

  // Queues one exchange that must end by the deadline. False, with nothing queued, when
  // the queue is full or the workers cannot be started.
  bool submit(std::string frame, DaemonExchange::Clock::time_point deadline, Done done);

  // Exchanges queued, running, or finished and not yet delivered.
  std::size_t outstanding() const;

  // Runs the Done of every finished exchange, in the order they finished.
  void deliverFinished();

 private:
  struct Job {
    std::string frame;
    DaemonExchange::Clock::time_point deadline;
    Done done;
    ExchangeOutcome outcome;
  };

  bool startWorkersLocked();
  void work();

  const std::size_t workerCount_;
  const std::size_t queueLimit_;
  int cancelFd_ = -1;  // an eventfd, readable once the pool shuts down

  mutable std::mutex mutex_;
  std::condition_variable jobReady_;
  std::deque<Job> queued_;
  std::vector<Job> finished_;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace Adapter
