/*
 * Turns each admitted logging call into one line, forwards it to the event router and, where
 * routed, prints it to standard error. The level checks run first, in the header's templates, so a
 * rejected call is not formatted; emit then adds the tag and, at DEBUG, the call site. One shared
 * state holds both levels and the service name, and it is filled from the environment during
 * static initialisation. Fatal lines skip the level check, and the process exits after them.
 */
#include "logging/exit.hpp"
#include "logging/flush.hpp"
#include "logging/logging.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platformlog/platformlog.hpp"
#include "rsyslog/rsyslog.hpp"

namespace logging {
namespace {

// The levels are read on every logging call, so they are atomics; the lock guards only
// the service name.
struct State {
  std::atomic<int> level = WARNING;
  std::atomic<int> traceLevel = 0;
  std::mutex m;
  std::string serviceName;
};

State& state() {
  // A function-local static, because environmentRead below uses the state during static
  // initialisation, when a plain global might not be constructed yet.
  static State s;
  return s;
}

std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<int> parseSignedDecimal(const char* text) {
  if (!text || !*text) return std::nullopt;
  std::string_view s(text);
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  long long value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    value = value * 10 + (s[i] - '0');
    // Stops long digit strings before value can overflow. 2147483648 is still let through here
    // because with a minus sign it is INT32_MIN; without one the range check below refuses it.
    if (value > (1LL << 31)) return std::nullopt;
  }
  if (s[0] == '-') value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int>(value);
}

// The logging state is settled before main runs, from the environment.
const bool environmentRead = (InitFromEnvironment(), true);

}  // namespace

void InitFromEnvironment() {
  // Defaults come first, so an unset variable or an unknown level name leaves WARNING, and an
  // unreadable NERIN_TRACE leaves 0, even on a repeated call.
  state().level = WARNING;
  state().traceLevel = 0;
  if (const char* level = std::getenv("NERIN_LOG_LEVEL")) SetLoggingLevel(level);
  if (auto trace = parseSignedDecimal(std::getenv("NERIN_TRACE"))) SetTraceLevel(*trace);
}

void SetLoggingLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"DEBUG", DEBUG}, {"INFO", INFO}, {"WARNING", WARNING}, {"ERROR", ERROR}};
  for (const auto& [levelName, level] : kLevels) {
    if (name == levelName) {
      state().level = level;
      return;
    }
  }
}

int GetLoggingLevel() { return state().level; }

int GetTraceLevel() { return state().traceLevel; }

void SetTraceLevel(int level) { state().traceLevel = level; }

void SetServiceName(std::string name) {
  std::lock_guard lock(state().m);
  state().serviceName = std::move(name);
}

std::string GetServiceName() {
  std::lock_guard lock(state().m);
  return state().serviceName;
}

bool Flush(std::chrono::steady_clock::time_point deadline) {
  std::fflush(nullptr);
  // Standard error first: under a service manager it is the record that matters most.
  const bool written = platformlog::Flush(deadline);
  // The syslog flush stands left of && so that it runs even when standard error could not be
  // written in time.
  return rsyslog::flush(deadline) && written;
}

namespace detail {

// Higher numbers are more severe: at WARNING (2) an ERROR call (3) passes and an INFO call (1)
// does not.
bool admits(Level level) { return GetLoggingLevel() <= level; }

bool admitsTrace(int traceLevel) { return traceLevel <= GetTraceLevel(); }

std::string emit(std::string_view tag, Route route, const SourcePlace& where,
                 std::string_view message) {
  const bool toStderr = route == Route::Fatal || rsyslog::getShouldWeLogToStdout();
  std::string prefix;
  if (GetLoggingLevel() == DEBUG) {
    std::string_view file = where.file ? where.file : "";
    if (file.empty() && toStderr) platformlog::Print("Failed to get information for logging.");
    prefix = fmt::format("{}:{} ", baseName(file), where.line);
  }
  std::string line = fmt::format("[{}] {}{}\n", tag, prefix, message);
  if (toStderr) {
    if (route == Route::Fatal) platformlog::PrintUrgent(line);
    else platformlog::Print(line);
  }

  const std::string service = GetServiceName();
  switch (route) {
    case Route::Debug: rsyslog::debugEvent(service, line); break;
    case Route::Info: rsyslog::infoEvent(service, line); break;
    case Route::Warning: rsyslog::warningEvent(service, line); break;
    case Route::Error: rsyslog::errorEvent(service, line); break;
    case Route::Fatal: rsyslog::fatalEvent(service, line); break;
  }
  return line;
}

void exitFatal() { ExitProcess(1); }

}  // namespace detail
}  // namespace logging
