#pragma once
// Lets one caller through at most once per interval, without a lock: for a warning that
// every thread dropping something at the same moment would otherwise write.

#include <atomic>
#include <chrono>

namespace common {

class OncePerInterval {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OncePerInterval(Clock::duration interval) : interval_(interval.count()) {}

  // True for the first call, then for the first call an interval or more after the last
  // true one; of callers at the same moment, only the one whose exchange wins. The clock's
  // epoch itself counts as "never": a steady clock is never there once a process runs.
  bool due(Clock::time_point now) {
    const Clock::rep ticks = now.time_since_epoch().count();
    Clock::rep last = last_.load(std::memory_order_relaxed);
    if (last != 0 && ticks - last < interval_) return false;
    return last_.compare_exchange_strong(last, ticks, std::memory_order_relaxed);
  }

 private:
  const Clock::rep interval_;
  std::atomic<Clock::rep> last_{0};  // when a caller last went through; 0 before the first
};

}  // namespace common
