#pragma once
// When the keepalive pings and when it gives up on a silent peer. No I/O and no clock
// of its own: the task that drives it feeds in the times, so the rule is testable as is.
//
// With T the timeout and H = T/2 (nanoseconds, truncated): ticks come every H from the
// start. The first tick marks the start of listening for pongs and pings; every later tick
// first checks the silence and then pings again. A peer is dropped at the first tick that
// lies more than T after its last pong, so a peer that never answers gets pings at H, 2H
// and 3H and is dropped at 4H.
//
// Silence is measured from a tick's planned time, not from the moment the timer handler
// got to run: otherwise the check at 3H would always see a little more than T (send times
// and timer latency add up) and drop a silent peer one interval early.

#include <chrono>

namespace transport {

class KeepAliveSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { Ping, Drop };

  KeepAliveSchedule(std::chrono::nanoseconds timeout, Clock::time_point start);

  Clock::time_point NextTick() const { return nextTick_; }

  // The tick planned at NextTick() has come; tells whether to ping or to drop the peer.
  Step OnTick();

  // The ping of the last tick went out at `now`; plans the next tick H after the last
  // one, or H after `now` when the send overran a whole interval.
  void OnPingSent(Clock::time_point now);

  // A pong arrived at `now`, whatever its payload.
  void OnPong(Clock::time_point now);

 private:
  std::chrono::nanoseconds timeout_;
  std::chrono::nanoseconds half_;
  Clock::time_point nextTick_;
  Clock::time_point lastResponse_;
  bool started_ = false;
};

}  // namespace transport
