#include "pool.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "logging/logging.hpp"

namespace icapd {

// Without this an exception would end the process through std::terminate, with SIGABRT
// and no log line.
void ExitOnUnhandledException(const std::function<void()>& work) {
  try {
    work();
  } catch (const std::exception& e) {
    logging::Fatalf("Unhandled exception: {}", e.what());
  } catch (...) {
    logging::Fatalf("Unhandled exception: unknown exception");
  }
}

namespace {

void runGuarded(boost::asio::io_context& io) {
  ExitOnUnhandledException([&io] { io.run(); });
}

}  // namespace

void RunPool(boost::asio::io_context& io) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { runGuarded(io); });
  runGuarded(io);
}

}  // namespace icapd
