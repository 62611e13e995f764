#pragma once
// Counters, gauges and histograms that the request path updates without a lock: each is
// one or a few relaxed atomic additions. A scrape reads them while they change, so a
// histogram's count may lag its buckets by an observation or two; Prometheus takes such
// a page as it is.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace metrics {

class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(std::int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// A latency histogram over fixed upper bounds, from 50 µs to 10 s: the local socket's
// NOPE answers sit at the low end, a resolve that waits for its limit at the top.
class LatencyHistogram {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::array<std::int64_t, 17> kBoundsNs = {
      50'000,      100'000,     250'000,     500'000,       1'000'000,     2'500'000,
      5'000'000,   10'000'000,  25'000'000,  50'000'000,    100'000'000,   250'000'000,
      500'000'000, 1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};

  void observe(Duration took);

  struct Snapshot {
    std::array<std::uint64_t, kBoundsNs.size() + 1> cumulative;  // per bound, then +Inf (the count)
    double sumSeconds;
  };
  Snapshot snapshot() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBoundsNs.size() + 1> buckets_{};  // the last is beyond every bound
  std::atomic<std::uint64_t> sumNs_{0};
};

}  // namespace metrics
