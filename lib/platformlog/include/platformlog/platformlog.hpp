#pragma once
// The plain process logger: every line goes to the standard error stream, unconditionally,
// prefixed with the local date and time ("2006/01/02 15:04:05 ") and ended with a line feed
// unless it already ends with one. Whole lines are written atomically with respect to
// each other. Used where the levelled logger must not be (settings loading, syslog set-up,
// the local socket's fatal paths).

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace platformlog {

// Formats the line exactly as written: date-and-time prefix, text, line feed if missing.
std::string FormatLine(std::string_view text);

void Print(std::string_view text);

// Writes the line, then ends the process with status 1 without any clean-up.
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
