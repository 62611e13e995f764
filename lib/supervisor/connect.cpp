#include "supervisor/connect.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/task_failure.hpp"
#include "logging/logging.hpp"

namespace supervisor {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using TimePoint = Timebase::TimePoint;
using std::chrono::seconds;

// Every instance task sends on it once its Run has returned. Unbuffered: the task waits
// until the supervisor listens; the value only wakes the supervisor to recompute its wait.
using DoneQueue = asio::experimental::channel<void(boost::system::error_code, bool)>;

constexpr std::uint64_t kMaxRetries = 10;  // one failure more gives the instance up
constexpr seconds kMaxBackoff{60};
constexpr std::chrono::hours kMaxWait{1};  // also the period of bare wake-ups without a resolver
constexpr seconds kReresolveAfterMismatch{5};
constexpr const char* kSingleInstanceId = "1";
constexpr const char* kAllDisconnected = "All client connections disconnected from Olvane server";

class systemTimebase final : public Timebase {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> SleepUntil(TimePoint when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

// 2, 4, 8, 16, 32, then 60 seconds; nothing once the instance is to be given up.
seconds backoffDelay(std::uint64_t errorCount) {
  if (errorCount > kMaxRetries) return seconds{0};
  return std::min(seconds{std::uint64_t{1} << errorCount}, kMaxBackoff);
}

// Runs the connection on the pool, away from the supervisor's strand. An exception is a
// broken Run; it counts as a failed attempt so that the instance is still supervised.
asio::awaitable<common::Result<void>> runConnection(std::shared_ptr<ClientConnection> conn,
                                                    asio::any_io_executor runOn) {
  try {
    co_return co_await asio::co_spawn(runOn, conn->Run(), asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return common::fail("{}", e.what());
  }
}

// One supervised instance: its connection and the counters that schedule its restarts.
class clientInstance {
 public:
  clientInstance(std::string appId, std::shared_ptr<ClientConnection> connection, std::shared_ptr<Timebase> time)
      : serviceIdentifier(std::move(appId)), conn(std::move(connection)), time_(std::move(time)) {}

  std::uint64_t getErrorCount() const {
    std::lock_guard lock(m);
    return errorCount;
  }

  // Unset while the connection runs or before any attempt has ended.
  std::optional<TimePoint> getNextRetry() const {
    std::lock_guard lock(m);
    if (running) return std::nullopt;
    return nextRetry;
  }

  void incErrorCount(std::uint64_t n) {
    std::lock_guard lock(m);
    incErrorCountLocked(n);
  }

  static void start(const std::shared_ptr<clientInstance>& instance, std::shared_ptr<DoneQueue> done,
                    asio::any_io_executor runOn) {
    {
      std::lock_guard lock(instance->m);
      instance->running = true;
    }
    auto strand = done->get_executor();
    asio::co_spawn(strand, task(instance, std::move(done), std::move(runOn)), common::rethrowFailure);
  }

  const std::string serviceIdentifier;
  const std::shared_ptr<ClientConnection> conn;

 private:
  static asio::awaitable<void> task(std::shared_ptr<clientInstance> self, std::shared_ptr<DoneQueue> done,
                                    asio::any_io_executor runOn) {
    const common::Result<void> outcome = co_await runConnection(self->conn, std::move(runOn));
    self->finished(outcome.ok());
    // Fails only once the supervisor has stopped listening for good.
    co_await done->async_send(boost::system::error_code{}, true, asio::as_tuple(asio::use_awaitable));
  }

  // An established connection that ended counts as one failure after a clean slate, so it
  // comes back after the shortest delay.
  void finished(bool established) {
    std::lock_guard lock(m);
    if (established) resetErrorCountLocked();
    incErrorCountLocked(1);
    running = false;
  }

  void incErrorCountLocked(std::uint64_t n) {
    errorCount += n;
    const seconds delay = backoffDelay(errorCount);
    if (errorCount <= kMaxRetries)
      logging::Infof("Waiting {} sec before reconnect attempt {}", delay.count(), errorCount);
    nextRetry = time_->Now() + delay;
  }

  void resetErrorCountLocked() {
    errorCount = 0;
    nextRetry.reset();
  }

  const std::shared_ptr<Timebase> time_;
  mutable std::mutex m;
  bool running = false;
  std::uint64_t errorCount = 0;
  std::optional<TimePoint> nextRetry;
};

// The state of one service's supervisor task; it alone touches the instance table.
class supervisor {
 public:
  supervisor(ClientConnectParameters params, SupervisorOptions options, asio::any_io_executor strand,
             asio::any_io_executor runOn)
      : params_(std::move(params)),
        options_(std::move(options)),
        time_(options_.Time),
        runOn_(std::move(runOn)),
        done_(std::make_shared<DoneQueue>(std::move(strand), 0)) {}

  asio::awaitable<void> run() {
    lastResolve_ = time_->Now();
    nextResolve_ = lastResolve_;
    if (!params_.Resolver) {
      add(newClientInstance(kSingleInstanceId, std::nullopt));
      tell(std::vector<std::string>{kSingleInstanceId});
      nextResolve_.reset();
    }
    for (;;) {
      if (!nextResolve_) nextResolve_ = lastResolve_ + resolutionPeriod();
      TimePoint wake = time_->Now() + kMaxWait;
      giveUpExhausted(wake);
      if (!params_.Resolver && instances_.empty()) {
        done_->close();
        if (options_.Lost) options_.Lost(common::Error{kAllDisconnected});
        co_return;
      }
      if (co_await waitForDone(std::min(*nextResolve_, wake))) continue;
      if (time_->Now() >= *nextResolve_) co_await resolutionPass();
      else co_await retryPass();
    }
  }

 private:
  enum class verdict { start, wait, remove };

  std::chrono::steady_clock::duration resolutionPeriod() const {
    if (!params_.Resolver) return kMaxWait;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(params_.CookieRefreshInterval);
  }

  std::shared_ptr<clientInstance> newClientInstance(const std::string& appId, const std::optional<https::Cookie>& cookie) {
    logging::Debugf("New client instance: appId '{}' cookie '{}'", appId, cookie ? https::cookieText(*cookie) : "");
    return std::make_shared<clientInstance>(appId, params_.Factory->NewClientConnection(appId, cookie), time_);
  }

  void add(std::shared_ptr<clientInstance> instance) {
    clientInstance::start(instance, done_, runOn_);
    instances_.emplace(instance->serviceIdentifier, std::move(instance));
  }

  // Gives up the instances that failed too often and lowers `wake` to the earliest retry.
  void giveUpExhausted(TimePoint& wake) {
    for (auto it = instances_.begin(); it != instances_.end();) {
      const clientInstance& instance = *it->second;
      const std::uint64_t count = instance.getErrorCount();
      if (count <= kMaxRetries) {
        if (auto retry = instance.getNextRetry(); retry && *retry < wake) wake = *retry;
        ++it;
        continue;
      }
      logging::Errorf("Connection to Olvane server '{}' has permanently failed after {} retries", it->first, count - 1);
      instance.conn->Fail();
      it = instances_.erase(it);
    }
  }

  // True when an instance task reported, false when `until` was reached.
  asio::awaitable<bool> waitForDone(TimePoint until) {
    auto first = co_await (done_->async_receive(asio::as_tuple(asio::use_awaitable)) || time_->SleepUntil(until));
    co_return first.index() == 0;
  }

  asio::awaitable<void> resolutionPass() {
    const TimePoint started = time_->Now();
    if (params_.Resolver) {
      // A failed resolution changes nothing; the resolver has logged why.
      auto resolved = co_await params_.Resolver->ResolveHAInstances();
      if (!resolved) {
        tell(resolved.error());
      } else {
        applyResolution(*resolved);
        tell(appIds(*resolved));
      }
    }
    nextResolve_.reset();
    lastResolve_ = started;
  }

  static std::vector<std::string> appIds(const ha::Instances& resolved) {
    std::vector<std::string> ids;
    ids.reserve(resolved.size());
    for (const auto& entry : resolved) ids.push_back(entry.first);
    return ids;
  }

  void tell(const InstancesKnown& known) const {
    if (params_.Learned) params_.Learned(known);
  }

  void applyResolution(const ha::Instances& resolved) {
    for (auto it = instances_.begin(); it != instances_.end();) {
      if (auto found = resolved.find(it->first); found != resolved.end()) {
        it->second->conn->SetSessionCookie(found->second);
        ++it;
        continue;
      }
      logging::Infof("Deleting connection '{}'", it->first);
      it->second->conn->Fail();
      it = instances_.erase(it);
    }
    for (const auto& [appId, cookie] : resolved)
      if (!instances_.contains(appId)) add(newClientInstance(appId, cookie));
  }

  asio::awaitable<void> retryPass() {
    const TimePoint now = time_->Now();
    for (auto it = instances_.begin(); it != instances_.end();) {
      std::shared_ptr<clientInstance> instance = it->second;
      // A retry due exactly now is due: waiting for a later clock reading would only spin.
      const auto retry = instance->getNextRetry();
      if (!retry || *retry > now) {
        ++it;
        continue;
      }
      const verdict decided = params_.Resolver ? co_await verify(*instance) : verdict::start;
      if (decided == verdict::remove) {
        it = instances_.erase(it);
        instance->conn->Fail();
        continue;
      }
      if (decided == verdict::start) clientInstance::start(instance, done_, runOn_);
      ++it;
    }
  }

  // Before a reconnect: does the instance's cookie still lead to it?
  asio::awaitable<verdict> verify(clientInstance& instance) {
    const std::string& appId = instance.serviceIdentifier;
    auto cookie = co_await params_.Resolver->VerifyHAInstance(appId, instance.conn->GetSessionCookie());
    if (cookie) {
      instance.conn->SetSessionCookie(std::move(*cookie));
      co_return verdict::start;
    }
    if (ha::IsMismatchingAppID(cookie.error())) {
      logging::Errorf("Connection '{}' could not be verified: {}", appId, cookie.error());
      nextResolve_ = time_->Now() + kReresolveAfterMismatch;
      co_return verdict::remove;
    }
    logging::Errorf("Failed to verify connection '{}': {}", appId, cookie.error());
    instance.incErrorCount(1);
    co_return verdict::wait;
  }

  const ClientConnectParameters params_;
  const SupervisorOptions options_;
  const std::shared_ptr<Timebase> time_;
  const asio::any_io_executor runOn_;
  const std::shared_ptr<DoneQueue> done_;
  std::map<std::string, std::shared_ptr<clientInstance>> instances_;
  TimePoint lastResolve_{};
  std::optional<TimePoint> nextResolve_;
};

asio::awaitable<void> clientConnectionHandler(ClientConnectParameters params, SupervisorOptions options,
                                              asio::any_io_executor runOn) {
  supervisor state(std::move(params), std::move(options), co_await asio::this_coro::executor, std::move(runOn));
  co_await state.run();
}

}  // namespace

std::shared_ptr<Timebase> SystemTimebase() { return std::make_shared<systemTimebase>(); }

void Connect(asio::any_io_executor executor, std::vector<ClientConnectParameters> connections,
             SupervisorOptions options) {
  for (auto& params : connections) {
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, clientConnectionHandler(std::move(params), options, executor), common::rethrowFailure);
  }
}

}  // namespace supervisor
