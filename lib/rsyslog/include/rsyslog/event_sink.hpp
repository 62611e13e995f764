#pragma once
// The log lines' way to syslog: a bounded queue that the logging threads fill without
// waiting, and a thread of the sink's own that sends what gathered through its writer.
// A full queue drops the line; a line the writer cannot deliver is lost; both are counted
// (dropped()), and told on the standard error stream at most once a minute.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/batch_queue.hpp"
#include "common/once_per_interval.hpp"
#include "rsyslog/writer.hpp"

namespace rsyslog {

class EventSink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr auto kWarningInterval = std::chrono::minutes(1);

  explicit EventSink(std::unique_ptr<Writer> writer, std::size_t capacity = kDefaultCapacity);
  // Stops the thread; lines still queued are not sent.
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Queues the line, or drops it when the queue is full. Never waits for the writer.
  void offer(int severity, std::string text);
  // A line that says why the process ends: it may take a place kept for such lines.
  void offerUrgent(int severity, std::string text);

  // Waits until every line queued before the call has been sent or given up, or until the
  // deadline; false when the deadline came first.
  bool flush(Clock::time_point deadline);

  // Lines dropped from a full queue plus lines the writer could not deliver.
  std::uint64_t dropped() const;

 private:
  void offerWith(int severity, std::string text, std::size_t headroom);
  void writeLoop(std::stop_token stop);
  void sendBatch(std::vector<Message>& batch);
  void noteDrops();

  const std::unique_ptr<Writer> writer_;
  const pid_t owner_;  // a forked child has no writer thread and sends directly
  common::BatchQueue<Message> queue_;
  std::atomic<std::uint64_t> overflowed_{0};
  common::OncePerInterval dropWarning_{kWarningInterval};
  std::jthread thread_;  // last: stopped before the members it uses go
};

}  // namespace rsyslog
