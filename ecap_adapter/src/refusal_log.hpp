#pragma once
// The lines the module writes when it lets a request go on without an exchange for want of
// room or means: each cause has its own text, and each is written at most once a minute, so
// a daemon far behind or a proxy out of threads cannot flood the proxy's log. The line that
// ends a quiet spell says how many of its kind were left out. Pure: the caller passes the
// time and writes the line.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace Adapter {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration interval = std::chrono::minutes(1);

  enum class Cause {
    atLimit,          // the exchanges in flight are at their limit
    loopUnavailable,  // the exchange loop's thread, epoll or wake-up descriptor is missing
    outcomeLost,      // an exchange's outcome could not be handed to its transaction
    count_,
  };

  // The line to write for one more refusal, or nothing when the cause had its line less
  // than a minute ago (it is then counted).
  std::optional<std::string> note(Cause cause, Clock::time_point now);
  // The count of refusals left out, for causes quiet for a minute since their last line;
  // nothing when there are none to tell.
  std::optional<std::string> flush(Clock::time_point now);
  // Whether refusals wait to be told by flush().
  bool pending() const { return leftOutTotal_ > 0; }

  static std::string text(Cause cause);

 private:
  struct PerCause {
    std::optional<Clock::time_point> lastLine;
    std::size_t leftOut = 0;
  };
  std::array<PerCause, static_cast<std::size_t>(Cause::count_)> causes_{};
  std::size_t leftOutTotal_ = 0;
};

}  // namespace Adapter
