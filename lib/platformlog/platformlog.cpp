#include "platformlog/platformlog.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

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
void writeLines(const std::deque<std::string>& lines) {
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

  void push(std::string line) {
    if (::getpid() != owner_) return writeAll(line);  // a forked child has no writer thread
    bool dropped = false;
    {
      std::lock_guard lock(m_);
      if (queue_.size() < kQueueCapacity) {
        queue_.push_back(std::move(line));
        ++queued_;
      } else {
        dropped = true;
      }
    }
    if (dropped) return noteDrop();
    ready_.notify_one();
  }

  bool flush(std::chrono::steady_clock::time_point deadline) {
    if (::getpid() != owner_) return true;
    std::unique_lock lock(m_);
    const std::uint64_t target = queued_;
    return written_cv_.wait_until(lock, deadline, [&] { return written_ >= target; });
  }

  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void writeLoop() {
    std::deque<std::string> batch;
    for (;;) {
      {
        std::unique_lock lock(m_);
        ready_.wait(lock, [&] { return !queue_.empty(); });
        batch.swap(queue_);
      }
      writeLines(batch);
      {
        std::lock_guard lock(m_);
        written_ += batch.size();
      }
      written_cv_.notify_all();
      batch.clear();
    }
  }

  // The warning takes a place in the queue like any line; when there is none it waits
  // for the next drop.
  void noteDrop() {
    const std::uint64_t total = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(m_);
    if (warned_ && now - lastWarning_ < kDropWarningInterval) return;
    if (queue_.size() >= kQueueCapacity + 1) return;
    warned_ = true;
    lastWarning_ = now;
    queue_.push_back(FormatLine(fmt::format(
        "[WARNING] Standard error is not keeping up: log lines are being dropped ({} since start)", total)));
    ++queued_;
    ready_.notify_one();
  }

  const pid_t owner_;
  std::mutex m_;
  std::condition_variable ready_;
  std::condition_variable written_cv_;
  std::deque<std::string> queue_;  // guarded by m_, as are the counts and the warning's time
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool warned_ = false;
  std::chrono::steady_clock::time_point lastWarning_{};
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

void PrintRaw(std::string line) { stderrQueue().push(std::move(line)); }

bool Flush(std::chrono::steady_clock::time_point deadline) { return stderrQueue().flush(deadline); }

std::uint64_t Dropped() { return stderrQueue().dropped(); }

void Fatal(std::string_view text) {
  Print(text);
  Flush(std::chrono::steady_clock::now() + kFatalFlushLimit);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace platformlog
