// An exception that escapes a task on the daemon's pool ends the process with a FATAL
// line naming it and status 1, not through std::terminate (SIGABRT, no word in the log).

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "common/task_failure.hpp"
#include "pool.hpp"

namespace icapd {
namespace {

namespace asio = boost::asio;

struct Case {
  std::function<void()> raise;
  const char* line;  // expected on standard error, as a regular expression
};

// The daemon's pool running one task that calls `raise`.
void runThrowingTask(const std::function<void()>& raise) {
  asio::io_context io;
  asio::co_spawn(io, [raise]() -> asio::awaitable<void> { raise(); co_return; }, common::rethrowFailure);
  RunPool(io);
}

TEST(PoolDeathTest, AnExceptionOutOfATaskIsFatalWithItsText) {
  // The pool starts threads of its own: the child is a fresh process, not a fork of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case cases[] = {
      {[] { throw std::runtime_error("no room for the frame"); }, "\\[FATAL\\] Unhandled exception: no room for the frame"},
      {[] { throw 42; }, "\\[FATAL\\] Unhandled exception: unknown exception"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(runThrowingTask(c.raise), testing::ExitedWithCode(1), c.line);
  }
}

}  // namespace
}  // namespace icapd
