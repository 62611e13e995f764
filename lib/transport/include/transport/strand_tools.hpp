#pragma once
// Small coroutine tools for code that lives on one strand.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/as_tuple.hpp"

namespace transport {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

using common::asTuple;

// Runs `op` on `strand` and resumes the caller on its own executor with the result.
template <class T>
boost::asio::awaitable<T> RunOn(Strand strand, boost::asio::awaitable<T> op) {
  // co_spawn needs a default-constructible result; optional provides one.
  auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  std::optional<T> result =
      co_await boost::asio::co_spawn(strand, wrapped(std::move(op)), boost::asio::use_awaitable);
  co_return std::move(*result);
}

// A lock that coroutines on one strand may hold across co_await: a one-slot channel whose
// slot is the lock. Waiters queue in the order they asked. Only ever used on its strand.
class StrandLock {
 public:
  class Guard {
   public:
    explicit Guard(StrandLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->slot_.try_receive([](boost::system::error_code) {});
    }

   private:
    StrandLock* lock_;
  };

  explicit StrandLock(const Strand& strand) : slot_(strand, 1) {}

  // Waits for the lock; nothing when the wait was cancelled.
  boost::asio::awaitable<std::optional<Guard>> Acquire() {
    auto [ec] = co_await slot_.async_send(boost::system::error_code{}, asTuple);
    if (ec) co_return std::nullopt;
    co_return Guard(this);
  }

 private:
  boost::asio::experimental::channel<void(boost::system::error_code)> slot_;
};

}  // namespace transport
