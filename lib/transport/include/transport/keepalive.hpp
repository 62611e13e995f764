#pragma once
// Pings the peer of a WsTransport and drops the connection when the peer stops answering
// (timing rule in keepalive_schedule.hpp). Runs as a task of its own on the transport's
// strand; the transport starts and stops it (WsTransport::SetKeepalive, Close).
//
// Each ping is written by a task of its own, so that the silence check keeps its ticks
// whatever the write is doing: a write held up by a peer that stops reading neither delays
// the drop nor queues up pings (a tick whose ping would find the last one still waiting
// sends none).

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "transport/keepalive_schedule.hpp"
#include "transport/strand_tools.hpp"

namespace transport {

class WsTransport;

class KeepAliveHandler : public std::enable_shared_from_this<KeepAliveHandler> {
  struct Token {};

 public:
  // Installs the pong handler on the transport's connection and starts the task.
  static std::shared_ptr<KeepAliveHandler> New(const std::shared_ptr<WsTransport>& transport,
                                               std::chrono::nanoseconds timeout);

  KeepAliveHandler(Token, const std::shared_ptr<WsTransport>& transport, std::chrono::nanoseconds timeout);

  // Asks the task to end at its next wait. Never blocks; repeated calls, and calls after
  // the task has ended, do nothing more.
  void Stop();

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<KeepAliveHandler> self);
  static boost::asio::awaitable<void> ping(std::shared_ptr<KeepAliveHandler> self);
  // Waits for the next tick; false when a stop was asked for instead.
  boost::asio::awaitable<bool> waitForTick();
  KeepAliveSchedule::Step tick();
  void pingSent();
  void pongHandler();
  void closeTransport();

  const std::chrono::nanoseconds timeout_;
  // Weak: the owner of the transport decides how long the connection lives.
  const std::weak_ptr<WsTransport> trans_;
  Strand strand_;
  boost::asio::steady_timer timer_;
  std::atomic<bool> terminate_{false};
  bool pinging_ = false;  // a ping's write has not finished yet; used on the strand only

  std::mutex m_;  // guards schedule_ (its last pong time is written by the reading task)
  KeepAliveSchedule schedule_;
};

}  // namespace transport
