#pragma once
// An io_context run by a small pool of threads, as in the daemon, for tests that drive
// coroutines from the test's own thread.

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace support {

class IoPool {
 public:
  explicit IoPool(int threads = 2);
  ~IoPool();  // stops the context and joins the threads
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  boost::asio::io_context& context() { return ioc_; }

  // Starts `op` on the pool; the future holds its result or its exception.
  template <class T>
  std::future<T> start(boost::asio::awaitable<T> op) {
    // co_spawn wants a default-constructible result; optional gives one.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    boost::asio::co_spawn(ioc_, wrapped(std::move(op)), [done](std::exception_ptr e, std::optional<T> value) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(*value));
    });
    return result;
  }
  std::future<void> start(boost::asio::awaitable<void> op);

  // Runs `op` on the pool and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    return start(std::move(op)).get();
  }

  // Stops the context, dropping what is left on it, and joins the threads; later calls
  // do nothing.
  void stop();

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace support
