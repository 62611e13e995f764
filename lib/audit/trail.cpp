#include "audit/trail.hpp"

namespace audit {

Trail::Trail(Format format, Sink sink, DropWarning warn, std::size_t capacity,
             std::function<Clock::time_point()> now)
    : format_(std::move(format)),
      sink_(std::move(sink)),
      warn_(std::move(warn)),
      capacity_(capacity),
      now_(std::move(now)),
      writer_([this](std::stop_token stop) { writeLoop(stop); }) {}

Trail::~Trail() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

void Trail::record(Event event) {
  {
    std::lock_guard lock(m_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(event));
      ready_.notify_one();
      return;
    }
  }
  noteDrop();
}

// Counts the drop and warns when the last warning is a minute old. Of the threads that
// drop at once, the one whose exchange wins warns.
void Trail::noteDrop() {
  const std::uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  const Clock::rep now = now_().time_since_epoch().count();
  Clock::rep last = lastWarning_.load(std::memory_order_relaxed);
  const Clock::rep interval = std::chrono::duration_cast<Clock::duration>(kWarningInterval).count();
  if (last != 0 && now - last < interval) return;
  if (lastWarning_.compare_exchange_strong(last, now, std::memory_order_relaxed)) warn_(total);
}

// Takes all that is queued at each wake-up: under a burst of logins the writer wakes once
// for many events, and the queue's room comes back at once.
void Trail::writeLoop(std::stop_token stop) {
  std::deque<Event> batch;
  for (;;) {
    {
      std::unique_lock lock(m_);
      if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      batch.swap(queue_);
    }
    // A failed write is not reported: the audit connection reports its own failures
    // when it is set up, and a lost event must not flood the log.
    for (const Event& event : batch) (void)sink_(format_(event));
    batch.clear();
  }
}

}  // namespace audit
