#pragma once
// Log lines are queued for their sinks (standard error, syslog), whose threads write them,
// so that a stalled reader never holds up the caller. A FATAL line, and every exit of the
// process through Flush, waits for them at most kFatalFlushLimit.

#include <chrono>

namespace logging {

inline constexpr auto kFatalFlushLimit = std::chrono::seconds(1);

// Waits until the lines logged so far are written to standard error and sent to syslog
// (or given up), or until the deadline; false when the deadline came first.
bool Flush(std::chrono::steady_clock::time_point deadline);

}  // namespace logging
