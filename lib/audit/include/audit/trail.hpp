#pragma once
// The audit trail: events are queued by the request path and written by a thread of the
// trail's own, so that a slow or stalled audit connection never holds up a request. The
// queue is bounded; when it is full, events are dropped and counted, and the caller is
// told at most once per minute while that goes on.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "audit/event.hpp"
#include "common/batch_queue.hpp"
#include "common/once_per_interval.hpp"
#include "common/result.hpp"

namespace audit {

class Trail {
 public:
  using Clock = std::chrono::steady_clock;
  // Writes a batch of formatted events, one line each and in order; runs on the trail's
  // thread and may block.
  using Sink = std::function<common::Result<void>(std::span<const std::string> lines)>;
  // Writes an event's line (CEF or plain) over `line`, whose buffer is reused.
  using Format = std::function<void(const Event& event, std::string& line)>;
  // Told, on the thread that recorded, that events are being dropped; with the total
  // dropped since start. Must not block.
  using DropWarning = std::function<void(std::uint64_t droppedSoFar)>;

  static constexpr std::size_t kDefaultCapacity = 1024;
  static constexpr auto kWarningInterval = std::chrono::minutes(1);
  // How long the writer lets events gather after writing a batch.
  static constexpr auto kGatherPause = std::chrono::milliseconds(5);

  Trail(Format format, Sink sink, DropWarning warn, std::size_t capacity = kDefaultCapacity,
        std::function<Clock::time_point()> now = Clock::now);
  // Stops the thread; events still queued are not written.
  ~Trail();
  Trail(const Trail&) = delete;
  Trail& operator=(const Trail&) = delete;

  // Queues the event, or drops it when the queue is full. Never waits for the writer: the
  // lock is held only to move an event in or out.
  void record(Event event);

  // Waits until the events recorded before the call have been handed to the sink (sent
  // or given up), or until the deadline; false when the deadline came first.
  bool flush(Clock::time_point deadline) { return queue_.flush(deadline); }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void writeLoop(std::stop_token stop);
  void noteDrop();

  const Format format_;
  const Sink sink_;
  const DropWarning warn_;
  const std::function<Clock::time_point()> now_;

  common::BatchQueue<Event> queue_;
  std::atomic<std::uint64_t> dropped_{0};
  common::OncePerInterval dropWarning_{kWarningInterval};
  std::jthread writer_;  // last: stopped and joined before the members it uses go
};

}  // namespace audit
