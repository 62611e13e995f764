#include "transport/keepalive.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "common/task_failure.hpp"
#include "logging/logging.hpp"
#include "transport/close_error.hpp"
#include "transport/duration_text.hpp"
#include "transport/ws_transport.hpp"

namespace transport {
namespace asio = boost::asio;
using Clock = KeepAliveSchedule::Clock;

namespace {

struct ExitLog {
  ExitLog() = default;
  ExitLog(const ExitLog&) = delete;
  ExitLog& operator=(const ExitLog&) = delete;
  ~ExitLog() { logging::Debugf("Keepalive handler exiting"); }
};

}  // namespace

std::shared_ptr<KeepAliveHandler> KeepAliveHandler::New(const std::shared_ptr<WsTransport>& transport,
                                                        std::chrono::nanoseconds timeout) {
  auto handler = std::make_shared<KeepAliveHandler>(Token{}, transport, timeout);
  transport->setPongHandler([weak = std::weak_ptr<KeepAliveHandler>(handler)] {
    if (auto self = weak.lock()) self->pongHandler();
  });
  asio::co_spawn(transport->strand_, run(handler), common::rethrowFailure);
  return handler;
}

KeepAliveHandler::KeepAliveHandler(Token, const std::shared_ptr<WsTransport>& transport,
                                   std::chrono::nanoseconds timeout)
    : timeout_(timeout),
      trans_(transport),
      strand_(transport->strand_),
      timer_(strand_),
      schedule_(timeout, Clock::now()) {}

void KeepAliveHandler::Stop() {
  if (terminate_.exchange(true)) return;
  // The timer belongs to the strand; the task sees the flag when its wait ends.
  asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> KeepAliveHandler::run(std::shared_ptr<KeepAliveHandler> self) {
  logging::Debugf("Keepalive handler starting, timeout {}", DurationText(self->timeout_));
  ExitLog exitLog;
  while (co_await self->waitForTick()) {
    if (self->tick() == KeepAliveSchedule::Step::Drop) {
      logging::Infof("Keepalive handler closing connection");
      self->closeTransport();
      co_return;
    }
    if (self->trans_.expired()) co_return;
    // The next tick is planned from this one, not from when the ping leaves.
    self->pingSent();
    if (!self->pinging_) {
      self->pinging_ = true;
      asio::co_spawn(self->strand_, ping(self), common::rethrowFailure);
    }
  }
}

asio::awaitable<void> KeepAliveHandler::ping(std::shared_ptr<KeepAliveHandler> self) {
  auto transport = self->trans_.lock();
  if (!transport) co_return;
  auto sent = co_await transport->WriteMessage(PingMessage, "keepalive");
  // WriteMessage resumes on the caller's executor: this strand.
  self->pinging_ = false;
  if (!sent && !self->terminate_) {
    if (!IsOrderlyClose(sent.error())) logging::Errorf("Keepalive error: {}", sent.error());
    (void)transport->Close();
  }
}

asio::awaitable<bool> KeepAliveHandler::waitForTick() {
  // Stop() sets the flag before it queues the cancel on this strand, so a stop is either
  // seen here or cancels the wait below.
  if (terminate_) co_return false;
  {
    std::lock_guard lock(m_);
    timer_.expires_at(schedule_.NextTick());
  }
  co_await timer_.async_wait(asTuple);
  co_return !terminate_;
}

KeepAliveSchedule::Step KeepAliveHandler::tick() {
  std::lock_guard lock(m_);
  return schedule_.OnTick();
}

void KeepAliveHandler::pingSent() {
  std::lock_guard lock(m_);
  schedule_.OnPingSent(Clock::now());
}

void KeepAliveHandler::pongHandler() {
  std::lock_guard lock(m_);
  schedule_.OnPong(Clock::now());
}

void KeepAliveHandler::closeTransport() {
  // Close errors only say the connection was already gone, which is what we want.
  if (auto transport = trans_.lock()) (void)transport->Close();
}

}  // namespace transport
