/*
 * Takes messages from callers into a bounded queue, from which one thread of its own sends them
 * through the Writer in batches. Messages refused by a full queue and lines lost by the Writer
 * both count as drops and share one rate-limited warning. In a forked child, which has no such
 * thread, messages are sent directly on the caller's thread.
 */
#include "rsyslog/event_sink.hpp"

#include <unistd.h>

#include "platformlog/platformlog.hpp"

namespace rsyslog {

EventSink::EventSink(std::unique_ptr<Writer> writer, std::size_t capacity)
    : writer_(std::move(writer)),
      owner_(::getpid()),
      queue_(capacity),
      thread_([this](std::stop_token stop) { writeLoop(stop); }) {}

EventSink::~EventSink() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EventSink::offer(int severity, std::string text) { offerWith(severity, std::move(text), 0); }

void EventSink::offerUrgent(int severity, std::string text) {
  offerWith(severity, std::move(text), common::BatchQueue<Message>::kReserved);
}

void EventSink::offerWith(int severity, std::string text, std::size_t headroom) {
  if (::getpid() != owner_) {
    const Message line{severity, std::move(text)};
    (void)writer_->sendEach(std::span<const Message>(&line, 1));
    return;
  }
  if (queue_.push({severity, std::move(text)}, headroom)) return;
  overflowed_.fetch_add(1, std::memory_order_relaxed);
  noteDrops();
}

bool EventSink::flush(Clock::time_point deadline) {
  return ::getpid() != owner_ || queue_.flush(deadline);
}

std::uint64_t EventSink::dropped() const {
  return overflowed_.load(std::memory_order_relaxed) + writer_->lost();
}

void EventSink::writeLoop(std::stop_token stop) {
  std::vector<Message> batch;
  while (queue_.take(batch, stop)) {
    sendBatch(batch);
    // Reported only after sending, so that flush also waits for messages taken off the queue but
    // not yet sent.
    queue_.finished(batch.size());
  }
}

void EventSink::sendBatch(std::vector<Message>& batch) {
  // The result of sendEach is ignored; a rise in the lost count is what shows that lines were
  // dropped.
  const std::uint64_t lostBefore = writer_->lost();
  (void)writer_->sendEach(batch);
  if (writer_->lost() != lostBefore) noteDrops();
}

// The warning goes to standard error only: syslog is what fails.
void EventSink::noteDrops() {
  if (!dropWarning_.due(Clock::now())) return;
  platformlog::Printf("[WARNING] Syslog is not keeping up: log lines are being dropped ({} since start)", dropped());
}

}  // namespace rsyslog
