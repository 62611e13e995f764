#pragma once
// What becomes of an exception that escapes a task started with co_spawn and awaited by
// nobody. asio::detached would drop it without a word and leave the task's work undone;
// rethrowFailure hands it on to the io_context::run() call of the thread that finished
// the task, so that whoever runs the pool decides what follows (the daemon logs it as
// FATAL and ends with status 1).
//
//   boost::asio::co_spawn(executor, task(), common::rethrowFailure);

#include <exception>
#include <string>

namespace common {

inline constexpr auto rethrowFailure = [](std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
};

// The exception's own text, for a log line.
inline std::string exceptionText(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace common
