#include "audit/trail.hpp"

#include <vector>

namespace audit {

Trail::Trail(Format format, Sink sink, DropWarning warn, std::size_t capacity,
             std::function<Clock::time_point()> now)
    : format_(std::move(format)),
      sink_(std::move(sink)),
      warn_(std::move(warn)),
      now_(std::move(now)),
      queue_(capacity),
      writer_([this](std::stop_token stop) { writeLoop(stop); }) {}

Trail::~Trail() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

void Trail::record(Event event) {
  if (!queue_.push(std::move(event))) noteDrop();
}

// Counts the drop and warns when the last warning is a minute old.
void Trail::noteDrop() {
  const std::uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (dropWarning_.due(now_())) warn_(total);
}

// Takes all that is queued at each wake-up and, after writing it, pauses briefly before it
// looks again: under a stream of logins the events gather meanwhile, so the request path
// wakes the writer once per batch instead of once per event (a wake-up is a system call
// on the thread that records). An event waits at most the pause longer. The batch goes to
// the sink at once, so that the connection can send it with one system call.
void Trail::writeLoop(std::stop_token stop) {
  std::vector<Event> batch;
  // One line per event of the largest batch so far; each keeps its buffer for the next.
  std::vector<std::string> lines;
  while (queue_.take(batch, stop)) {
    // A failed write is not reported: the audit connection reports its own failures
    // when it is set up, and a lost event must not flood the log.
    if (lines.size() < batch.size()) lines.resize(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) format_(batch[i], lines[i]);
    (void)sink_(std::span<const std::string>(lines.data(), batch.size()));
    queue_.finished(batch.size());
    std::this_thread::sleep_for(kGatherPause);
  }
}

}  // namespace audit
