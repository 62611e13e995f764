#include "logging/exit.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/task_failure.hpp"
#include "logging/flush.hpp"
#include "logging/logging.hpp"
#include "platformlog/platformlog.hpp"

namespace logging {
namespace {

// The steps registered by whoever owns what they flush. Process-wide because every exit
// path (a FATAL line in any library among them) must find them; never destroyed, since
// threads may end the process while static objects are being torn down.
struct Steps {
  std::mutex m;
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, ExitStep::Step>> list;
  std::atomic<bool> exiting{false};
};

Steps& steps() {
  static Steps* s = new Steps;
  return *s;
}

}  // namespace

ExitStep::ExitStep(Step step) {
  std::lock_guard lock(steps().m);
  id_ = steps().next++;
  steps().list.emplace_back(id_, std::move(step));
}

ExitStep::~ExitStep() {
  std::lock_guard lock(steps().m);
  std::erase_if(steps().list, [this](const auto& entry) { return entry.first == id_; });
}

void ExitProcess(int status) {
  using Clock = std::chrono::steady_clock;
  if (steps().exiting.exchange(true)) {
    // Another thread is ending the process; it does so within the limit.
    std::this_thread::sleep_for(kExitLimit + std::chrono::seconds(1));
    std::_Exit(status);
  }
  const Clock::time_point deadline = Clock::now() + kExitLimit;
  // Why the process ends comes first: under a service manager it is the record that counts.
  platformlog::Flush(deadline);
  std::vector<ExitStep::Step> registered;
  {
    std::lock_guard lock(steps().m);
    for (const auto& entry : steps().list) registered.push_back(entry.second);
  }
  for (const auto& step : registered) step(deadline);
  Flush(deadline);
  std::fflush(nullptr);
  std::_Exit(status);
}

void ExitProcessOnTerminate() {
  std::set_terminate([] {
    const std::exception_ptr failure = std::current_exception();
    Fatalf("Unhandled exception: {}", failure ? common::exceptionText(failure) : std::string("terminate called"));
  });
}

}  // namespace logging
