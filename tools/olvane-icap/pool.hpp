#pragma once
// The daemon's thread pool: one io_context run by every thread.

#include <functional>

#include <boost/asio/io_context.hpp>

namespace icapd {

// Runs `io` on max(2, cores) threads, the calling one included, until it runs out of work.
// An exception that escapes a task (see common::rethrowFailure) ends the process like any
// other fatal fault: a FATAL line with its text, status 1.
void RunPool(boost::asio::io_context& io);

// Runs `work` as the top of a thread of the daemon's own: an exception that escapes it
// ends the process the same way, instead of through std::terminate.
void ExitOnUnhandledException(const std::function<void()>& work);

}  // namespace icapd
