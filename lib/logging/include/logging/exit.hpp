#pragma once
// The one way the daemon's process ends once it runs: an orderly stop, a FATAL line, a stop
// signal, an exception that escapes any thread. Under one deadline it hands on what must
// outlive the process: the log lines queued so far to standard error, then the registered
// steps (the session state, the audit trail), then the log lines again, to standard error
// and syslog. It ends without running destructors: other threads may be mid-work.

#include <chrono>
#include <cstdint>
#include <functional>

namespace logging {

inline constexpr auto kExitLimit = std::chrono::seconds(3);

// A step the exit routine runs while this registration lives; it must keep the deadline.
class ExitStep {
 public:
  using Step = std::function<void(std::chrono::steady_clock::time_point deadline)>;
  explicit ExitStep(Step step);
  ~ExitStep();
  ExitStep(const ExitStep&) = delete;
  ExitStep& operator=(const ExitStep&) = delete;

 private:
  std::uint64_t id_;
};

// Runs the exit routine and ends the process with `status`. A second caller (another
// thread failing meanwhile) waits for the first one to end the process.
[[noreturn]] void ExitProcess(int status);

// From now on an exception that escapes a thread ends the process through ExitProcess,
// after a FATAL line that names it, instead of an abort without a word.
void ExitProcessOnTerminate();

}  // namespace logging
