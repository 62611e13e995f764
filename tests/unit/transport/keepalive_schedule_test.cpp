#include "transport/keepalive_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace transport {
namespace {

using namespace std::chrono_literals;
using Clock = KeepAliveSchedule::Clock;
using std::chrono::nanoseconds;

const Clock::time_point t0{};

struct Tick {
  nanoseconds at;  // since t0
  KeepAliveSchedule::Step step;
  bool operator==(const Tick&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Tick& t) {
  return os << t.at.count() << "ns:" << (t.step == KeepAliveSchedule::Step::Ping ? "ping" : "drop");
}

// Drives the schedule the way the keepalive task does, with a peer that answers the
// pings listed in `answered` (1-based) after `pongDelay`, plus stray pongs at `pongsAt`,
// until the peer is dropped or `horizon` passes.
std::vector<Tick> drive(nanoseconds timeout, std::vector<int> answered, nanoseconds pongDelay,
                        nanoseconds sendTime, nanoseconds horizon, std::vector<nanoseconds> pongsAt = {}) {
  KeepAliveSchedule schedule(timeout, t0);
  std::vector<Tick> ticks;
  size_t nextStray = 0;
  int pings = 0;
  while (schedule.NextTick() - t0 <= horizon) {
    const auto at = schedule.NextTick();
    while (nextStray < pongsAt.size() && t0 + pongsAt[nextStray] <= at) schedule.OnPong(t0 + pongsAt[nextStray++]);
    const auto step = schedule.OnTick();
    ticks.push_back({at - t0, step});
    if (step == KeepAliveSchedule::Step::Drop) break;
    ++pings;
    schedule.OnPingSent(at + sendTime);
    if (std::find(answered.begin(), answered.end(), pings) != answered.end()) schedule.OnPong(at + pongDelay);
  }
  return ticks;
}

constexpr auto Ping = KeepAliveSchedule::Step::Ping;
constexpr auto Drop = KeepAliveSchedule::Step::Drop;

TEST(KeepAliveSchedule, SilentPeerGetsThreePingsAndIsDroppedAtTwiceTheTimeout) {
  EXPECT_EQ(drive(10s, {}, 0s, 1ms, 1h), (std::vector<Tick>{{5s, Ping}, {10s, Ping}, {15s, Ping}, {20s, Drop}}));
}

TEST(KeepAliveSchedule, AnsweringPeerIsPingedEveryHalfTimeoutForever) {
  const auto ticks = drive(10s, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 20ms, 1ms, 60s);
  ASSERT_EQ(ticks.size(), 12u);
  for (size_t i = 0; i < ticks.size(); ++i) EXPECT_EQ(ticks[i], (Tick{5s * (i + 1), Ping}));
}

TEST(KeepAliveSchedule, PeerIsDroppedAtTheFirstCheckMoreThanTheTimeoutAfterItsLastPong) {
  const struct {
    std::vector<int> answered;
    nanoseconds pongDelay;
    nanoseconds dropAt;
  } cases[] = {
      {{1}, 2s, 20s},     // last pong at 7s: the first check after 17s is at 20s
      {{1, 2}, 0s, 25s},  // last pong at 10s exactly: 20s is still fine (equal), 25s is not
      {{1, 2}, 1ns, 25s},
      {{2}, 4s, 25s},     // pong at 14s: dropped at 25s, between T and T+H after it
  };
  for (const auto& c : cases) {
    const auto ticks = drive(10s, c.answered, c.pongDelay, 0s, 1h);
    ASSERT_FALSE(ticks.empty());
    EXPECT_EQ(ticks.back(), (Tick{c.dropAt, Drop})) << "pong delay " << c.pongDelay.count();
  }
}

TEST(KeepAliveSchedule, PongsBeforeTheFirstPingDoNotCount) {
  EXPECT_EQ(drive(10s, {}, 0s, 0s, 1h, {4s}).back(), (Tick{20s, Drop}));
}

TEST(KeepAliveSchedule, HalfIntervalIsTruncated) {
  // T = 3ns gives H = 1ns; silence is checked against T = 3ns, not 2H.
  EXPECT_EQ(drive(3ns, {}, 0s, 0s, 1h),
            (std::vector<Tick>{{1ns, Ping}, {2ns, Ping}, {3ns, Ping}, {4ns, Ping}, {5ns, Drop}}));
}

TEST(KeepAliveSchedule, SendOverrunningAnIntervalDelaysTheNextTickInsteadOfBursting) {
  // The first ping takes 12s to go out: the next check waits a full H after it.
  EXPECT_EQ(drive(10s, {}, 0s, 12s, 1h), (std::vector<Tick>{{5s, Ping}, {22s, Drop}}));
}

}  // namespace
}  // namespace transport
