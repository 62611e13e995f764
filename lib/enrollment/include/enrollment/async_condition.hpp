#pragma once
// A condition variable for coroutines: a waiter suspends without holding a thread of the
// pool, and is resumed on its own executor when the condition is notified.

#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace enrollment {

class AsyncCondition {
 public:
  // Registers the caller, then releases `lock` (the mutex that guards the predicate), so
  // that a notify made under that mutex after the caller's check is never lost. Resumes
  // after notifyAll without re-locking; re-check the predicate as with any condition.
  boost::asio::awaitable<void> wait(std::unique_lock<std::mutex>& lock) {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this, &lock](auto handler) {
          boost::asio::any_io_executor executor = boost::asio::get_associated_executor(handler);
          {
            std::lock_guard guard(waitersMutex_);
            waiters_.push_back({std::move(executor), Handler(std::move(handler))});
          }
          lock.unlock();
        },
        boost::asio::use_awaitable);
  }

  // Resumes every registered waiter; never runs one inline.
  void notifyAll() {
    std::vector<Waiter> woken;
    {
      std::lock_guard guard(waitersMutex_);
      woken.swap(waiters_);
    }
    for (auto& waiter : woken)
      boost::asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Waiter {
    boost::asio::any_io_executor executor;  // where the waiter resumes
    Handler handler;
  };
  std::mutex waitersMutex_;
  std::vector<Waiter> waiters_;
};

}  // namespace enrollment
