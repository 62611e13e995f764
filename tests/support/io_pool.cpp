/*
 * Worker threads share one io_context, and the work guard keeps run() from returning while nothing
 * is queued.
 */
#include "support/io_pool.hpp"

namespace support {
namespace asio = boost::asio;

IoPool::IoPool(int threads) : work_(ioc_.get_executor()) {
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

IoPool::~IoPool() { stop(); }

void IoPool::stop() {
  work_.reset();
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

std::future<void> IoPool::start(asio::awaitable<void> op) {
  // Shared with the completion handler, which runs after this call has returned.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  asio::co_spawn(ioc_, std::move(op), [done](std::exception_ptr e) {
    if (e) done->set_exception(e);
    else done->set_value();
  });
  return result;
}

}  // namespace support
