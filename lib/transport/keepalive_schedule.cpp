/*
 * Plans ticks half a timeout apart and judges each by the last pong's age.
 */
#include "transport/keepalive_schedule.hpp"

namespace transport {

KeepAliveSchedule::KeepAliveSchedule(std::chrono::nanoseconds timeout, Clock::time_point start)
    : timeout_(timeout), half_(timeout / 2), nextTick_(start + half_), lastResponse_(start) {}

KeepAliveSchedule::Step KeepAliveSchedule::OnTick() {
  if (!started_) {
    // Pongs count from here on; anything earlier answered no ping of ours.
    started_ = true;
    lastResponse_ = nextTick_;
    return Step::Ping;
  }
  // With a 10s timeout and no pongs, ticks at 5, 10 and 15s ping; 20s drops.
  return nextTick_ - lastResponse_ > timeout_ ? Step::Drop : Step::Ping;
}

void KeepAliveSchedule::OnPingSent(Clock::time_point now) {
  nextTick_ += half_;
  // After a long stall, missed ticks are skipped rather than fired in a burst.
  if (nextTick_ < now) nextTick_ = now + half_;
}

void KeepAliveSchedule::OnPong(Clock::time_point now) {
  if (started_) lastResponse_ = now;
}

}  // namespace transport
