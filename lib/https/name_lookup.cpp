#include "https/name_lookup.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "common/as_tuple.hpp"

namespace https {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Outcome = std::tuple<error_code, Endpoints>;
using Clock = std::chrono::steady_clock;

// What the waiting request and the look-up thread share. The request alone touches its
// timer, on its own strand; the thread only posts there, and only while someone waits.
struct Rendezvous {
  std::mutex m;
  std::optional<Outcome> outcome;
  asio::steady_timer* waiter = nullptr;
  asio::any_io_executor executor;  // the waiter's strand; reset when nobody waits any more
};

Outcome lookUp(const std::string& host, const std::string& port) {
  // The synchronous resolve calls getaddrinfo on this thread; the context only backs the object.
  asio::io_context context;
  asio::ip::tcp::resolver resolver(context);
  error_code ec;
  errno = 0;
  auto endpoints = resolver.resolve(host, port, ec);
  // getaddrinfo reports a name it could not look up for want of a descriptor (for the
  // hosts file or the name server's socket) as an unknown name; the log must name the cause.
  if (ec && (errno == EMFILE || errno == ENFILE)) ec = error_code(errno, boost::system::system_category());
  return {ec, std::move(endpoints)};
}

void wakeWaiter(const std::shared_ptr<Rendezvous>& shared) {
  std::lock_guard lock(shared->m);
  if (shared->waiter) shared->waiter->cancel();
}

void startLookUp(std::shared_ptr<Rendezvous> shared, std::string host, std::string port) {
  std::thread([shared = std::move(shared), host = std::move(host), port = std::move(port)] {
    Outcome outcome = lookUp(host, port);
    std::lock_guard lock(shared->m);
    shared->outcome = std::move(outcome);
    if (shared->waiter) asio::post(shared->executor, [shared] { wakeWaiter(shared); });
  }).detach();
}

// Runs on a strand, so that the thread's wake-up can only arrive while the timer waits.
asio::awaitable<Outcome> waitForLookUp(std::string host, std::string port, std::optional<Clock::time_point> deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline.value_or(Clock::time_point::max()));
  auto shared = std::make_shared<Rendezvous>();
  shared->waiter = &timer;
  shared->executor = timer.get_executor();
  // On every way out, also when the frame is destroyed unfinished: the thread must then
  // leave the timer and the executor alone.
  struct StopWaiting {
    Rendezvous& shared;
    ~StopWaiting() {
      std::lock_guard lock(shared.m);
      shared.waiter = nullptr;
      shared.executor = {};
    }
  } stopWaiting{*shared};

  try {
    startLookUp(shared, std::move(host), std::move(port));
  } catch (const std::system_error& e) {  // no thread to be had
    co_return Outcome{error_code(e.code().value(), boost::system::system_category()), Endpoints{}};
  }
  co_await timer.async_wait(common::asTuple);
  std::lock_guard lock(shared->m);
  if (shared->outcome) co_return std::move(*shared->outcome);
  co_return Outcome{boost::beast::error::timeout, Endpoints{}};
}

}  // namespace

asio::awaitable<Outcome> ResolveWithin(std::string host, std::string port, std::optional<Clock::time_point> deadline) {
  if (deadline && Clock::now() >= *deadline) co_return Outcome{boost::beast::error::timeout, Endpoints{}};
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, waitForLookUp(std::move(host), std::move(port), deadline),
                                    asio::use_awaitable);
}

}  // namespace https
