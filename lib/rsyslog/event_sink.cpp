#include "rsyslog/event_sink.hpp"

#include <unistd.h>

#include "platformlog/platformlog.hpp"

namespace rsyslog {

EventSink::EventSink(std::unique_ptr<Writer> writer, std::size_t capacity)
    : writer_(std::move(writer)),
      capacity_(capacity),
      owner_(::getpid()),
      thread_([this](std::stop_token stop) { writeLoop(stop); }) {}

EventSink::~EventSink() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EventSink::offer(int severity, std::string text) {
  if (::getpid() != owner_) {
    const Message line{severity, std::move(text)};
    (void)writer_->sendEach(std::span<const Message>(&line, 1));
    return;
  }
  {
    std::lock_guard lock(m_);
    if (queue_.size() < capacity_) {
      if (queue_.empty()) ready_.notify_one();
      queue_.push_back({severity, std::move(text)});
      ++queued_;
      return;
    }
  }
  overflowed_.fetch_add(1, std::memory_order_relaxed);
  noteDrops(1);
}

bool EventSink::flush(Clock::time_point deadline) {
  if (::getpid() != owner_) return true;
  std::unique_lock lock(m_);
  const std::uint64_t target = queued_;
  return sent_.wait_until(lock, deadline, [&] { return done_ >= target; });
}

std::uint64_t EventSink::dropped() const {
  return overflowed_.load(std::memory_order_relaxed) + writer_->lost();
}

void EventSink::writeLoop(std::stop_token stop) {
  std::vector<Message> batch;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(m_);
      if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      batch.swap(queue_);
    }
    sendBatch(batch);
    {
      std::lock_guard lock(m_);
      done_ += batch.size();
    }
    sent_.notify_all();
    batch.clear();
  }
}

void EventSink::sendBatch(std::vector<Message>& batch) {
  const std::uint64_t lostBefore = writer_->lost();
  (void)writer_->sendEach(batch);
  if (const std::uint64_t lost = writer_->lost() - lostBefore; lost > 0) noteDrops(lost);
}

// Warns when the last warning is a minute old; of the threads that drop at once, the one
// whose exchange wins warns. The warning goes to standard error only: syslog is what fails.
void EventSink::noteDrops(std::uint64_t) {
  const Clock::rep now = Clock::now().time_since_epoch().count();
  Clock::rep last = lastWarning_.load(std::memory_order_relaxed);
  const Clock::rep interval = std::chrono::duration_cast<Clock::duration>(kWarningInterval).count();
  if (last != 0 && now - last < interval) return;
  if (!lastWarning_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  platformlog::Printf("[WARNING] Syslog is not keeping up: log lines are being dropped ({} since start)", dropped());
}

}  // namespace rsyslog
