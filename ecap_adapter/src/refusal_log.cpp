/*
 * Limits log lines per cause: note() returns a line or counts the refusal, and flush() later
 * reports counts that no further refusal has brought out. Both keep leftOutTotal_ equal to the sum
 * of the leftOut counts, which is what pending() relies on. Nothing here locks, so callers must
 * not overlap.
 */
#include "refusal_log.hpp"

namespace Adapter {
namespace {

std::string leftOutNote(std::size_t count) {
  return " (" + std::to_string(count) + " more left out in the minute before)";
}

}  // namespace

std::string RefusalLog::text(Cause cause) {
  switch (cause) {
    case Cause::atLimit:
      return "\nLocal socket exchange refused: too many exchanges in flight";
    case Cause::loopUnavailable:
      return "\nLocal socket exchange refused: the exchange thread could not start";
    case Cause::outcomeLost:
      return "\nLocal socket exchange outcome lost: the transaction could not be resumed";
    case Cause::count_:
      break;
  }
  return "\nLocal socket exchange refused";
}

std::optional<std::string> RefusalLog::note(Cause cause, Clock::time_point now) {
  PerCause& entry = causes_[static_cast<std::size_t>(cause)];
  // With a line at 0 s, refusals at 10 s and 20 s are counted, and one at 65 s writes "(2 more
  // left out ...)".
  if (entry.lastLine && now - *entry.lastLine < interval) {
    ++entry.leftOut;
    ++leftOutTotal_;
    return std::nullopt;
  }
  std::string line = text(cause);
  if (entry.leftOut > 0) line += leftOutNote(entry.leftOut);
  leftOutTotal_ -= entry.leftOut;
  entry = {now, 0};
  return line;
}

std::optional<std::string> RefusalLog::flush(Clock::time_point now) {
  if (leftOutTotal_ == 0) return std::nullopt;
  std::string lines;
  for (std::size_t i = 0; i < causes_.size(); ++i) {
    PerCause& entry = causes_[i];
    // A count above zero implies lastLine is set, because note() counts only after a line was
    // written.
    if (entry.leftOut == 0 || now - *entry.lastLine < interval) continue;
    lines += text(static_cast<Cause>(i)) + leftOutNote(entry.leftOut);
    leftOutTotal_ -= entry.leftOut;
    entry = {now, 0};
  }
  if (lines.empty()) return std::nullopt;
  return lines;
}

}  // namespace Adapter
