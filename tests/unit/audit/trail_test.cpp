// The trail between the request path and the audit connection: events go out in order on
// the trail's thread; a full queue drops and counts without waiting, and says so once a
// minute.

#include "audit/trail.hpp"

#include <gtest/gtest.h>

#include <future>
#include <vector>

namespace audit {
namespace {

using namespace std::chrono_literals;

Event eventFor(std::string session) {
  Event event;
  event.sessionID = std::move(session);
  return event;
}

void sessionOf(const Event& event, std::string& line) { line = event.sessionID; }

TEST(Trail, WritesEventsInOrderOffTheCallersThread) {
  std::mutex m;
  std::vector<std::string> written;
  std::promise<void> allWritten;
  const auto caller = std::this_thread::get_id();
  std::thread::id writer;
  {
    Trail trail(sessionOf,
                [&](std::span<const std::string> lines) -> common::Result<void> {
                  std::lock_guard lock(m);
                  writer = std::this_thread::get_id();
                  written.insert(written.end(), lines.begin(), lines.end());
                  if (written.size() == 3) allWritten.set_value();
                  return common::fail("a failed write is not retried");
                },
                [](std::uint64_t) { ADD_FAILURE() << "nothing dropped"; });
    for (const char* s : {"a", "b", "c"}) trail.record(eventFor(s));
    ASSERT_EQ(allWritten.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(trail.dropped(), 0u);
  }
  EXPECT_EQ(written, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(writer, caller);
}

// The sink blocks, as a stalled syslog server does: the queue fills, further events are
// dropped at once, and the warning comes on the first drop and then once a minute.
TEST(Trail, AFullQueueDropsWithoutWaitingAndWarnsOncePerMinute) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> writing;
  auto now = Trail::Clock::time_point(1h);
  std::vector<std::uint64_t> warnings;
  Trail trail(
      sessionOf,
      [&, first = true](std::span<const std::string>) mutable -> common::Result<void> {
        if (first) writing.set_value();
        first = false;
        released.wait();
        return {};
      },
      [&](std::uint64_t dropped) { warnings.push_back(dropped); }, 2, [&] { return now; });

  trail.record(eventFor("held by the sink"));
  ASSERT_EQ(writing.get_future().wait_for(5s), std::future_status::ready);
  trail.record(eventFor("queued 1"));
  trail.record(eventFor("queued 2"));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) trail.record(eventFor("dropped"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "recording waited for the sink";
  EXPECT_EQ(trail.dropped(), 1000u);
  EXPECT_EQ(warnings, (std::vector<std::uint64_t>{1}));

  now += 59s;
  trail.record(eventFor("dropped"));
  EXPECT_EQ(warnings.size(), 1u);
  now += 1s;
  trail.record(eventFor("dropped"));
  EXPECT_EQ(warnings, (std::vector<std::uint64_t>{1, 1002}));
  release.set_value();
}

}  // namespace
}  // namespace audit
