/*
 * Drives a supervisor through time and scripted events without real waiting or networking.
 * Harness::Connect starts it on manual time, and RunUntil alternates between running the ready
 * coroutines and moving the clock to the next deadline. Connections and the resolver take their
 * next answer from a script and stamp each call with the shared clock, which gives the tests exact
 * schedules to compare. Sleeps and live connections are both timers that never expire by
 * themselves, so cancelling the timer is what resumes the coroutine. No mutex is held while a
 * coroutine is suspended.
 */
#include "fakes.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace supervisortest {

namespace asio = boost::asio;

// ---- ManualTime ---------------------------------------------------------------------------

TimePoint ManualTime::Now() const {
  std::lock_guard lock(m_);
  return now_;
}

asio::awaitable<void> ManualTime::SleepUntil(TimePoint when) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(m_);
    // A deadline that has been reached must not be queued, since the sleeper could then wait for a
    // wake-up although its time has come.
    if (when <= now_) co_return;
    // The list gets a weak reference while the coroutine owns the timer, so a sleep that ends
    // early or is destroyed leaves just an expired entry behind.
    sleepers_.push_back({when, timer});
  }
  // Woken by WakeNext's cancel, or cancelled by the waiter itself.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// With sleepers due at 2, 2 and 6 and a limit of 5, the first call moves time to 2 and wakes both;
// the second returns false and leaves time at 2.
bool ManualTime::WakeNext(TimePoint limit) {
  std::vector<std::shared_ptr<asio::steady_timer>> due;
  {
    std::lock_guard lock(m_);
    // Entries of ended sleeps go first, otherwise time would stop at a deadline for which nobody
    // waits.
    std::erase_if(sleepers_, [](const Sleeper& s) { return s.timer.expired(); });
    auto next = std::min_element(sleepers_.begin(), sleepers_.end(),
                                 [](const Sleeper& a, const Sleeper& b) { return a.when < b.when; });
    if (next == sleepers_.end() || next->when > limit) return false;
    // A deadline behind the present can remain after AdvanceTo, and waking it must not turn time
    // back.
    now_ = std::max(now_, next->when);
    // The predicate also collects what it removes: due holds strong references, which keep the
    // timers alive until they are cancelled below.
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.when > now_) return false;
      if (auto timer = s.timer.lock()) due.push_back(std::move(timer));
      return true;
    });
  }
  // cancel only queues the waiting handlers, so the sleepers resume in the next poll and not
  // inside this call.
  for (auto& timer : due) timer->cancel();
  return true;
}

void ManualTime::AdvanceTo(TimePoint when) {
  std::lock_guard lock(m_);
  now_ = std::max(now_, when);
}

// ---- FakeConnection -----------------------------------------------------------------------

void FakeConnection::Fail() {
  {
    std::lock_guard lock(m_);
    // Each call counts, connected or not. The lock ends with this block because Drop takes the
    // same non-recursive mutex.
    ++fails_;
  }
  Drop();
}

OptionalCookie FakeConnection::GetSessionCookie() {
  std::lock_guard lock(m_);
  return cookie_;
}

void FakeConnection::SetSessionCookie(OptionalCookie cookie) {
  std::lock_guard lock(m_);
  cookie_ = std::move(cookie);
}

asio::awaitable<common::Result<void>> FakeConnection::Run() {
  std::shared_ptr<asio::steady_timer> live;
  {
    std::lock_guard lock(m_);
    // The attempt is recorded before its outcome is known, so refused ones count too. The cookie
    // is copied, and a later SetSessionCookie does not alter the record.
    attempts_.push_back({clock_(), cookie_});
    // The script must hold at least one outcome. Each attempt uses up one until a single one is
    // left, so {refused, established} refuses once and connects from then on.
    const Outcome outcome = script_.front();
    if (script_.size() > 1) script_.pop_front();
    if (outcome == Outcome::refused) co_return common::fail("dial tcp 127.0.0.1:1: connect: connection refused");
  }
  live = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(m_);
    live_ = live;
  }
  // as_tuple hands over the cancellation as a value instead of throwing, so a drop ends Run
  // normally and the result below is a success.
  co_await live->async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(m_);
  live_.reset();
  co_return common::Result<void>{};
}

void FakeConnection::Drop() {
  std::lock_guard lock(m_);
  // Without an established connection there is nothing to cancel, and the call has no effect on a
  // later attempt.
  if (live_) live_->cancel();
}

std::vector<long> FakeConnection::AttemptTimes() const {
  std::lock_guard lock(m_);
  std::vector<long> times;
  for (const auto& attempt : attempts_) times.push_back(attempt.at);
  return times;
}

std::vector<FakeConnection::Attempt> FakeConnection::Attempts() const {
  std::lock_guard lock(m_);
  return attempts_;
}

int FakeConnection::Fails() const {
  std::lock_guard lock(m_);
  return fails_;
}

bool FakeConnection::Connected() const {
  std::lock_guard lock(m_);
  return live_ != nullptr;
}

// ---- FakeFactory --------------------------------------------------------------------------

std::shared_ptr<supervisor::ClientConnection> FakeFactory::NewClientConnection(const std::string& serviceIdentifier,
                                                                                 const OptionalCookie& cookie) {
  std::lock_guard lock(m_);
  // The script is copied, so a second connection for the same instance starts again from the first
  // outcome.
  auto script = scripts_.contains(serviceIdentifier) ? scripts_.at(serviceIdentifier)
                                                     : std::deque<Outcome>{Outcome::established};
  auto conn = std::make_shared<FakeConnection>(clock_, cookie, std::move(script));
  // The record shares ownership, which lets a test inspect a connection after the supervisor has
  // let go of it.
  created_.push_back({clock_(), serviceIdentifier, cookie, conn});
  return conn;
}

std::vector<FakeFactory::Created> FakeFactory::All() const {
  std::lock_guard lock(m_);
  return created_;
}

std::vector<FakeFactory::Created> FakeFactory::Of(const std::string& appId) const {
  std::vector<Created> found;
  // All takes the lock and returns a copy. Locking here as well would deadlock on the same mutex.
  for (auto& created : All())
    if (created.appId == appId) found.push_back(created);
  return found;
}

std::shared_ptr<FakeConnection> FakeFactory::Latest(const std::string& appId) const {
  auto found = Of(appId);
  // Records are kept in order of creation, so the last match is the newest; an instance that was
  // never created gives null.
  return found.empty() ? nullptr : found.back().conn;
}

// ---- FakeResolver -------------------------------------------------------------------------

asio::awaitable<common::Result<ha::Instances>> FakeResolver::ResolveHAInstances() {
  std::lock_guard lock(m_);
  resolveTimes_.push_back(clock_());
  // There must be at least one resolution; the last one stays in the queue and answers all later
  // passes.
  auto resolution = resolutions_.front();
  if (resolutions_.size() > 1) resolutions_.pop_front();
  co_return resolution;
}

asio::awaitable<common::Result<OptionalCookie>> FakeResolver::VerifyHAInstance(std::string appId,
                                                                              OptionalCookie cookie) {
  std::lock_guard lock(m_);
  verifyTimes_.emplace(appId, clock_());
  // An instance without scripted verdicts gets an empty queue here and so passes with its own
  // cookie.
  auto& scripted = verdicts_[appId];
  if (scripted.empty()) co_return cookie;
  auto verdict = scripted.front();
  scripted.pop_front();
  co_return verdict;
}

std::vector<long> FakeResolver::ResolveTimes() const {
  std::lock_guard lock(m_);
  return resolveTimes_;
}

std::vector<long> FakeResolver::VerifyTimes(const std::string& appId) const {
  std::lock_guard lock(m_);
  std::vector<long> times;
  for (auto [it, end] = verifyTimes_.equal_range(appId); it != end; ++it) times.push_back(it->second);
  return times;
}

// ---- Harness ------------------------------------------------------------------------------

Harness::Harness() : work_(ioc_.get_executor()), time_(std::make_shared<ManualTime>()), start_(time_->Now()) {}

Harness::~Harness() {
  // No handler runs after this. Coroutines still suspended are destroyed along with ioc_, which is
  // declared first and therefore destroyed last.
  work_.reset();
  ioc_.stop();
}

Clock Harness::clock() const {
  // The time base and the start are captured by value, so the fakes can keep this clock
  // independently of the harness.
  return [time = time_, start = start_] {
    return static_cast<long>(std::chrono::duration_cast<seconds>(time->Now() - start).count());
  };
}

void Harness::Connect(supervisor::ClientConnectParameters params) {
  supervisor::SupervisorOptions options;
  options.Time = time_;
  // This handler records the fatal end instead of ending the process. It refers to the harness,
  // which must therefore outlive the supervisor's work.
  options.Lost = [this](const common::Error& reason) {
    fatals_.push_back(reason.message);
    fatalTimes_.push_back(clock()());
  };
  supervisor::Connect(ioc_.get_executor(), {std::move(params)}, std::move(options));
}

void Harness::RunUntil(seconds at) {
  const TimePoint limit = start_ + at;
  // Polling comes first because coroutines register their sleeps only once they run. work_ keeps
  // the context from stopping when it has nothing ready; later polls would otherwise return
  // without running anything.
  do ioc_.poll();
  while (time_->WakeNext(limit));
  time_->AdvanceTo(limit);
}

}  // namespace supervisortest
