#pragma once
// What the supervisor tests drive it with: a manual clock, scripted connections, their
// factory and a scripted resolver. The fakes lock their records so that a test on a
// thread pool may read them too.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "supervisor/client_connection.hpp"
#include "supervisor/connect.hpp"
#include "ha/resolver.hpp"

namespace supervisortest {

using https::Cookie;
using std::chrono::seconds;
using TimePoint = supervisor::Timebase::TimePoint;
using OptionalCookie = std::optional<https::Cookie>;

// Time that moves only when the test says so: sleepers wake in deadline order.
class ManualTime final : public supervisor::Timebase {
 public:
  TimePoint Now() const override;
  boost::asio::awaitable<void> SleepUntil(TimePoint when) override;

  // Moves to the earliest deadline not later than `limit` and wakes every sleeper due
  // then; false when none is due by `limit`.
  bool WakeNext(TimePoint limit);
  void AdvanceTo(TimePoint when);

 private:
  struct Sleeper {
    TimePoint when;
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex m_;
  TimePoint now_{};
  std::vector<Sleeper> sleepers_;
};

// Seconds since the start of a test, read from its time base.
using Clock = std::function<long()>;

enum class Outcome {
  refused,      // Run fails at once
  established,  // Run lasts until Fail or Drop
};

class FakeConnection final : public supervisor::ClientConnection {
 public:
  struct Attempt {
    long at;
    OptionalCookie cookie;  // the cookie the attempt would have used
  };

  FakeConnection(Clock clock, OptionalCookie cookie, std::deque<Outcome> script)
      : clock_(std::move(clock)), cookie_(std::move(cookie)), script_(std::move(script)) {}

  void Fail() override;
  OptionalCookie GetSessionCookie() override;
  boost::asio::awaitable<common::Result<void>> Run() override;
  void SetSessionCookie(OptionalCookie cookie) override;

  // The peer drops an established connection.
  void Drop();

  std::vector<long> AttemptTimes() const;
  std::vector<Attempt> Attempts() const;
  int Fails() const;
  bool Connected() const;

 private:
  Clock clock_;
  mutable std::mutex m_;
  OptionalCookie cookie_;
  std::deque<Outcome> script_;  // one per attempt; the last one repeats
  std::vector<Attempt> attempts_;
  int fails_ = 0;
  std::shared_ptr<boost::asio::steady_timer> live_;
};

class FakeFactory final : public supervisor::ClientConnectionFactory {
 public:
  struct Created {
    long at;
    std::string appId;
    OptionalCookie cookie;
    std::shared_ptr<FakeConnection> conn;
  };

  // Instances without a script stay connected.
  FakeFactory(Clock clock, std::map<std::string, std::deque<Outcome>> scripts = {})
      : clock_(std::move(clock)), scripts_(std::move(scripts)) {}

  std::shared_ptr<supervisor::ClientConnection> NewClientConnection(const std::string& serviceIdentifier,
                                                                      const OptionalCookie& cookie) override;

  std::vector<Created> All() const;
  std::vector<Created> Of(const std::string& appId) const;
  std::shared_ptr<FakeConnection> Latest(const std::string& appId) const;

 private:
  Clock clock_;
  mutable std::mutex m_;
  std::map<std::string, std::deque<Outcome>> scripts_;
  std::vector<Created> created_;
};

class FakeResolver final : public ha::HAResolver {
 public:
  // One resolution per pass, the last one repeating; verdicts per instance, one per
  // verification, the given cookie back when none is left.
  FakeResolver(Clock clock, std::deque<common::Result<ha::Instances>> resolutions,
               std::map<std::string, std::deque<common::Result<OptionalCookie>>> verdicts = {})
      : clock_(std::move(clock)), resolutions_(std::move(resolutions)), verdicts_(std::move(verdicts)) {}

  boost::asio::awaitable<common::Result<ha::Instances>> ResolveHAInstances() override;
  boost::asio::awaitable<common::Result<OptionalCookie>> VerifyHAInstance(std::string appId,
                                                                          OptionalCookie cookie) override;

  std::vector<long> ResolveTimes() const;
  std::vector<long> VerifyTimes(const std::string& appId) const;

 private:
  Clock clock_;
  mutable std::mutex m_;
  std::deque<common::Result<ha::Instances>> resolutions_;
  std::map<std::string, std::deque<common::Result<OptionalCookie>>> verdicts_;
  std::vector<long> resolveTimes_;
  std::multimap<std::string, long> verifyTimes_;
};

// Supervisors on a single-threaded io_context under manual time; the fatal end is recorded.
class Harness {
 public:
  Harness();
  ~Harness();

  Clock clock() const;
  void Connect(supervisor::ClientConnectParameters params);
  // Runs every task that can run, waking sleepers in time order, until `at` seconds
  // after the start; time then stands at `at`.
  void RunUntil(seconds at);

  std::vector<std::string> Fatals() const { return fatals_; }
  std::vector<long> FatalTimes() const { return fatalTimes_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<ManualTime> time_;
  TimePoint start_;
  std::vector<std::string> fatals_;
  std::vector<long> fatalTimes_;
};

}  // namespace supervisortest
