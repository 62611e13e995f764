// The supervisor as the daemon runs it: on a pool of two threads, where connections run
// beside their supervisor. Time is real but a thousand times faster, so the rules hold
// while the order of events between threads varies.

#include <future>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "support/io_pool.hpp"

namespace supervisortest {
namespace {

namespace asio = boost::asio;
using ha::Instances;
using namespace std::chrono_literals;

// One second of this time base passes in one millisecond.
class FastTime final : public supervisor::Timebase {
 public:
  TimePoint Now() const override { return start_ + (std::chrono::steady_clock::now() - start_) * kSpeed; }

  asio::awaitable<void> SleepUntil(TimePoint when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, start_ + (when - start_) / kSpeed);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  long Seconds() const { return static_cast<long>(std::chrono::duration_cast<seconds>(Now() - start_).count()); }

 private:
  static constexpr int kSpeed = 1000;
  const TimePoint start_ = std::chrono::steady_clock::now();
};

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(SupervisorOnPool, ServicesAreSupervisedSideBySide) {
  auto time = std::make_shared<FastTime>();
  const Clock clock = [time] { return time->Seconds(); };
  const std::map<std::string, std::deque<Outcome>> refused = {
      {"1", {Outcome::refused}}, {"A", {Outcome::refused}}, {"B", {Outcome::refused}}};
  auto single = std::make_shared<FakeFactory>(clock, refused);
  auto ha = std::make_shared<FakeFactory>(clock, refused);
  auto resolver = std::make_shared<FakeResolver>(
      clock, std::deque<common::Result<Instances>>{Instances{{"A", https::Cookie{"LB", "a"}}, {"B", https::Cookie{"LB", "b"}}}});

  std::promise<std::string> fatal;
  supervisor::SupervisorOptions options;
  options.Time = time;
  options.Lost = [&fatal](const common::Error& reason) { fatal.set_value(reason.message); };

  support::IoPool pool;
  supervisor::Connect(pool.context().get_executor(),
                        {{.Resolver = nullptr, .CookieRefreshInterval = 0s, .Factory = single},
                         {.Resolver = resolver, .CookieRefreshInterval = 100000s, .Factory = ha}},
                        options);

  auto ended = fatal.get_future();
  ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(ended.get(), "All client connections disconnected from Olvane server");
  // Without a single-instance end, the HA service gives up both instances the same way.
  EXPECT_TRUE(eventually([&] { return ha->Latest("A")->Fails() == 1 && ha->Latest("B")->Fails() == 1; }));
  pool.stop();

  EXPECT_EQ(single->Latest("1")->AttemptTimes().size(), 11u);
  EXPECT_EQ(ha->Latest("A")->AttemptTimes().size(), 11u);
  EXPECT_EQ(ha->Latest("B")->AttemptTimes().size(), 11u);
  EXPECT_EQ(resolver->VerifyTimes("A").size(), 10u);
  EXPECT_EQ(ha->All().size(), 2u);
}

}  // namespace
}  // namespace supervisortest
