#pragma once
// A bounded hand-over from threads that must never wait (the request path, the loggers) to
// one writer thread that takes everything queued at once. A full queue refuses the item and
// the caller counts the drop; nothing that pushes ever waits for the writer. A few places
// beyond the capacity (kReserved) are kept for the lines that say why a process ends, so
// that a flood of ordinary items cannot crowd them out. Flush waits, up
// to a deadline, until the writer has finished with everything queued before the call.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

namespace common {

template <class T>
class BatchQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Places beyond the capacity that only pushes given headroom reach.
  static constexpr std::size_t kReserved = 16;

  explicit BatchQueue(std::size_t capacity) : capacity_(capacity) {}
  BatchQueue(const BatchQueue&) = delete;
  BatchQueue& operator=(const BatchQueue&) = delete;

  // Queues the item while fewer than capacity + headroom are queued; false when refused.
  // Headroom lets a queue's own notice that it is dropping take a place beyond the capacity.
  bool push(T item, std::size_t headroom = 0) {
    {
      std::lock_guard lock(m_);
      if (queue_.size() >= capacity_ + headroom) return false;
      queue_.push_back(std::move(item));
      ++queued_;
      // Only the first item wakes the writer: it takes the others with it.
      if (queue_.size() > 1) return true;
    }
    ready_.notify_one();
    return true;
  }

  // Waits until something is queued and moves all of it into batch, which is emptied first
  // and keeps its buffer for the next round. False once stop is requested, even with items
  // left: a writer being stopped does not start on another batch.
  bool take(std::vector<T>& batch, std::stop_token stop = {}) {
    batch.clear();
    if (stop.stop_requested()) return false;
    std::unique_lock lock(m_);
    if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return false;
    batch.swap(queue_);
    return true;
  }

  // The writer is done with count items taken: written, sent or given up.
  void finished(std::size_t count) {
    {
      std::lock_guard lock(m_);
      done_ += count;
    }
    done_cv_.notify_all();
  }

  // True once every item queued before the call is finished; false when the deadline
  // came first.
  bool flush(Clock::time_point deadline) {
    std::unique_lock lock(m_);
    const std::uint64_t target = queued_;
    return done_cv_.wait_until(lock, deadline, [&] { return done_ >= target; });
  }

 private:
  const std::size_t capacity_;
  std::mutex m_;
  std::condition_variable_any ready_;
  std::condition_variable done_cv_;
  std::vector<T> queue_;  // guarded by m_, as are the two counts
  std::uint64_t queued_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace common
