// The hand-over between threads that must not wait and one writer: bounds, order, flush,
// stop; and the once-per-interval gate of the drop warnings.
#include "common/batch_queue.hpp"
#include "common/once_per_interval.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BatchQueue, RefusesBeyondItsCapacityAndHandsOverAllInOrder) {
  common::BatchQueue<int> queue(3);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(queue.push(i));
  EXPECT_FALSE(queue.push(4)) << "a full queue must refuse";
  EXPECT_TRUE(queue.push(5, 1)) << "the headroom admits one more";
  EXPECT_FALSE(queue.push(6, 1));

  std::vector<int> batch{99};
  ASSERT_TRUE(queue.take(batch));
  EXPECT_EQ(batch, (std::vector<int>{1, 2, 3, 5}));
  EXPECT_TRUE(queue.push(7)) << "taking makes room at once";
}

TEST(BatchQueue, FlushWaitsForTheWriterOrItsDeadline) {
  common::BatchQueue<int> queue(8);
  queue.push(1);
  queue.push(2);
  EXPECT_FALSE(queue.flush(Clock::now() + 20ms)) << "nothing is finished yet";
  std::vector<int> batch;
  ASSERT_TRUE(queue.take(batch));
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    queue.finished(batch.size());
  });
  EXPECT_TRUE(queue.flush(Clock::now() + 10s)) << "what was queued before the flush is finished";
  writer.join();
  queue.push(3);
  EXPECT_FALSE(queue.flush(Clock::now() + 20ms)) << "the third item is still queued";
}

TEST(BatchQueue, ManyProducersOneWriterLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kEach = 20000;
  common::BatchQueue<std::pair<int, int>> queue(kProducers * kEach);
  std::stop_source stop;
  std::vector<int> next(kProducers, 0);
  std::atomic<bool> inOrder{true};
  std::thread writer([&] {
    std::vector<std::pair<int, int>> batch;
    while (queue.take(batch, stop.get_token())) {
      for (const auto& [producer, n] : batch) {
        if (n != next[producer]) inOrder = false;
        next[producer] = n + 1;
      }
      queue.finished(batch.size());
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      for (int n = 0; n < kEach; ++n) ASSERT_TRUE(queue.push({p, n}));
    });
  for (auto& t : producers) t.join();
  EXPECT_TRUE(queue.flush(Clock::now() + 30s));
  stop.request_stop();
  writer.join();
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, std::vector<int>(kProducers, kEach));
}

TEST(BatchQueue, StopEndsAWaitingTakeAndNoNewBatchStarts) {
  common::BatchQueue<int> queue(8);
  std::stop_source stop;
  std::atomic<bool> ended{false};
  std::thread writer([&] {
    std::vector<int> batch;
    EXPECT_FALSE(queue.take(batch, stop.get_token()));
    ended = true;
  });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  writer.join();
  EXPECT_TRUE(ended);

  queue.push(1);
  std::vector<int> batch;
  EXPECT_FALSE(queue.take(batch, stop.get_token())) << "stopped, with an item left";
  EXPECT_TRUE(batch.empty());
}

TEST(OncePerInterval, FirstCallThenOnlyAfterTheInterval) {
  common::OncePerInterval gate(60s);
  const auto start = Clock::time_point(1h);
  struct Case {
    Clock::duration after;
    bool due;
  } cases[] = {{0s, true}, {1s, false}, {59s, false}, {60s, true}, {119s, false}, {121s, true}};
  for (const auto& c : cases) EXPECT_EQ(gate.due(start + c.after), c.due) << (c.after / 1s) << " s";
}

TEST(OncePerInterval, OfCallersAtTheSameMomentOnlyOneGoesThrough) {
  common::OncePerInterval gate(60s);
  const auto now = Clock::time_point(1h);
  std::atomic<int> passed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] { passed += gate.due(now) ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(passed, 1);
}

}  // namespace
