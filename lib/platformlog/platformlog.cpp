#include "platformlog/platformlog.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "common/batch_queue.hpp"
#include "common/once_per_interval.hpp"

namespace platformlog {
namespace {

constexpr auto kDropWarningInterval = std::chrono::minutes(1);

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes the lines with as few system calls as the stream takes.
void writeLines(const std::vector<std::string>& lines) {
  constexpr std::size_t kPerCall = 64;
  std::array<iovec, kPerCall> parts;
  for (std::size_t first = 0; first < lines.size(); first += kPerCall) {
    const std::size_t count = std::min(kPerCall, lines.size() - first);
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
      parts[i] = {const_cast<char*>(lines[first + i].data()), lines[first + i].size()};
      total += lines[first + i].size();
    }
    ssize_t n;
    do n = ::writev(STDERR_FILENO, parts.data(), static_cast<int>(count));
    while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) == total) continue;
    // A short write: the rest of the cut line, then the lines after it one by one.
    std::size_t skip = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& line = lines[first + i];
      if (skip >= line.size()) {
        skip -= line.size();
        continue;
      }
      writeAll(std::string_view(line).substr(skip));
      skip = 0;
    }
  }
}

// The queue and its writer. Created on first use and never destroyed: threads that log
// while the process exits must still find it.
class StderrQueue {
 public:
  StderrQueue() : owner_(::getpid()) {
    std::thread([this] { writeLoop(); }).detach();
    // A process that returns from main or calls exit still writes what it queued.
    std::atexit([] { Flush(std::chrono::steady_clock::now() + kFatalFlushLimit); });
  }

  void push(std::string line, std::size_t headroom = 0) {
    if (::getpid() != owner_) return writeAll(line);  // a forked child has no writer thread
    if (!queue_.push(std::move(line), headroom)) noteDrop();
  }

  bool flush(std::chrono::steady_clock::time_point deadline) {
    return ::getpid() != owner_ || queue_.flush(deadline);
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void writeLoop() {
    std::vector<std::string> batch;
    while (queue_.take(batch)) {
      writeLines(batch);
      queue_.finished(batch.size());
    }
  }

  // The warning takes the one place kept beyond the capacity; when an earlier warning still
  // holds it, the stream has not moved since, and that one says enough.
  void noteDrop() {
    const std::uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    if (!dropWarning_.due(std::chrono::steady_clock::now())) return;
    queue_.push(FormatLine(fmt::format(
                    "[WARNING] Standard error is not keeping up: log lines are being dropped ({} since start)", total)),
                1);
  }

  const pid_t owner_;
  common::BatchQueue<std::string> queue_{kQueueCapacity};
  common::OncePerInterval dropWarning_{kDropWarningInterval};
  std::atomic<std::uint64_t> dropped_{0};
};

StderrQueue& stderrQueue() {
  static StderrQueue* queue = new StderrQueue;
  return *queue;
}

}  // namespace

std::string FormatLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view text) { stderrQueue().push(FormatLine(text)); }

void PrintUrgent(std::string_view text) {
  stderrQueue().push(FormatLine(text), common::BatchQueue<std::string>::kReserved);
}

void PrintRaw(std::string line) { stderrQueue().push(std::move(line)); }

bool Flush(std::chrono::steady_clock::time_point deadline) { return stderrQueue().flush(deadline); }

std::uint64_t Dropped() { return stderrQueue().dropped(); }

void Fatal(std::string_view text) {
  PrintUrgent(text);
  Flush(std::chrono::steady_clock::now() + kFatalFlushLimit);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace platformlog
