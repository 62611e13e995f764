#pragma once
// The plain process logger: every line goes to the standard error stream, unconditionally,
// prefixed with the local date and time ("2006/01/02 15:04:05 ") and ended with a line feed
// unless it already ends with one. Used where the levelled logger must not be (settings
// loading, syslog set-up, the local socket's fatal paths), and by the levelled logger for
// its own standard-error lines.
//
// A stalled reader of the standard error stream (a wedged journal, a full pipe) must not
// stall the caller: lines are queued, at most kQueueCapacity of them, and written in order
// by a thread of the logger's own. Lines beyond the capacity are dropped and counted, with
// one WARNING a minute about it. A process made by fork writes directly: the writer thread
// stays behind in its parent.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platformlog {

inline constexpr std::size_t kQueueCapacity = 4096;
// How long the fatal form waits for the lines before it to be written.
inline constexpr auto kFatalFlushLimit = std::chrono::seconds(1);

// Formats the line exactly as written: date-and-time prefix, text, line feed if missing.
std::string FormatLine(std::string_view text);

void Print(std::string_view text);

// A line that says why the process ends (a fatal error, a stop signal): it takes a place
// kept for such lines when the queue is full of ordinary ones.
void PrintUrgent(std::string_view text);

// Queues a line that is already complete (no prefix added).
void PrintRaw(std::string line);

// Waits until every line queued before the call has been written, or until the deadline;
// false when the deadline came first.
bool Flush(std::chrono::steady_clock::time_point deadline);

// Lines dropped because the queue was full, since start.
std::uint64_t Dropped();

// Writes the line, waits for it at most kFatalFlushLimit, then ends the process with
// status 1 without any clean-up.
[[noreturn]] void Fatal(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Print(fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace platformlog
