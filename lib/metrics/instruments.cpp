/*
 * Records latencies into per-range counters and turns them into running totals when a snapshot is
 * taken, which keeps observe to two atomic additions.
 */
#include "metrics/instruments.hpp"

#include <algorithm>

namespace metrics {

void LatencyHistogram::observe(Duration took) {
  const std::int64_t ns = took.count();
  // The first bound not below the observation; past the last, the +Inf bucket.
  const auto at = std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), ns) - kBoundsNs.begin();
  // A bound includes its own value: exactly 100'000 ns is counted at index 1, 100'001 ns at index
  // 2.
  buckets_[static_cast<std::size_t>(at)].fetch_add(1, std::memory_order_relaxed);
  // Clamped at 0, because a negative duration would become a huge unsigned number.
  sumNs_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)), std::memory_order_relaxed);
}

LatencyHistogram::Snapshot LatencyHistogram::snapshot() const {
  Snapshot s{};
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sumSeconds = static_cast<double>(sumNs_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

}  // namespace metrics
