#pragma once
// Levelled logging. Every emitting call formats one line "[TAG] <position>message\n",
// writes it to the standard error stream (with the date-and-time prefix) while the event
// router says so, and forwards it to the router for syslog.
//
//   logging::Infof("Listening {}", path);
//   logging::Errorf("Error {}", err);
//   logging::NerinTrace(10, "Got '{}' = '{}'", name, value);
//
// The position prefix ("file.cpp:42 ") appears only at level DEBUG; the call site is
// captured where the format text is written.

#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace logging {

enum Level : int { DEBUG = 0, INFO = 1, WARNING = 2, ERROR = 3 };

// Where a logging call was written. The compiler built-ins serve both g++ and clang (whose
// libstdc++ pairing lacks std::source_location).
struct SourcePlace {
  const char* file;
  unsigned line;
  static constexpr SourcePlace current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
    return {file, line};
  }
};

// A compile-time checked format text together with the place it was written.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& text, SourcePlace where = SourcePlace::current()) : text(text), where(where) {}
  fmt::format_string<Args...> text;
  SourcePlace where;
};

template <class... Args>
using Format = FormatAt<std::type_identity_t<Args>...>;

// Sets the log level when the name is exactly DEBUG, INFO, WARNING or ERROR.
void SetLoggingLevel(std::string_view name);
int GetLoggingLevel();
int GetTraceLevel();
void SetTraceLevel(int level);
void SetServiceName(std::string name);
std::string GetServiceName();

// Re-reads NERIN_LOG_LEVEL and NERIN_TRACE; runs once before main, callable again in tests.
void InitFromEnvironment();

namespace detail {

// Fatal lines reach standard error whatever the routing says: under a service manager they
// are the only record of why the process ended.
enum class Route { Debug, Info, Warning, Error, Fatal };

bool admits(Level level);
bool admitsTrace(int traceLevel);
// Builds the line, writes it to standard error if routed there, forwards it; returns it.
std::string emit(std::string_view tag, Route route, const SourcePlace& where,
                 std::string_view message);
[[noreturn]] void exitFatal();

}  // namespace detail

template <class... Args>
void Debugf(Format<Args...> f, Args&&... args) {
  if (detail::admits(DEBUG))
    detail::emit("DEBUG", detail::Route::Debug, f.where, fmt::format(f.text, std::forward<Args>(args)...));
}

template <class... Args>
void Infof(Format<Args...> f, Args&&... args) {
  if (detail::admits(INFO))
    detail::emit("INFO", detail::Route::Info, f.where, fmt::format(f.text, std::forward<Args>(args)...));
}

template <class... Args>
void Warningf(Format<Args...> f, Args&&... args) {
  if (detail::admits(WARNING))
    detail::emit("WARNING", detail::Route::Warning, f.where, fmt::format(f.text, std::forward<Args>(args)...));
}

template <class... Args>
void Errorf(Format<Args...> f, Args&&... args) {
  if (detail::admits(ERROR))
    detail::emit("ERROR", detail::Route::Error, f.where, fmt::format(f.text, std::forward<Args>(args)...));
}

// Always emitted, to standard error too; ends the process with status 1 without clean-up.
template <class... Args>
[[noreturn]] void Fatalf(Format<Args...> f, Args&&... args) {
  detail::emit("FATAL", detail::Route::Fatal, f.where, fmt::format(f.text, std::forward<Args>(args)...));
  detail::exitFatal();
}

// Emitted when traceLevel is not above the configured trace level (NERIN_TRACE).
template <class... Args>
void NerinTrace(int traceLevel, Format<Args...> f, Args&&... args) {
  if (detail::admitsTrace(traceLevel))
    detail::emit(std::to_string(traceLevel), detail::Route::Debug, f.where,
                 fmt::format(f.text, std::forward<Args>(args)...));
}

}  // namespace logging
