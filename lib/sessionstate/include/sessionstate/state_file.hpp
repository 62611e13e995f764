#pragma once
// The state file that carries the credential cache's sessions over a restart: read once at
// start, before the local socket listens, and rewritten after changes by a thread of its
// own, so that neither a control client announcing a session nor a request being answered
// ever waits for the disk.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/cred_cache.hpp"

namespace sessionstate {

// Larger than any cache the platform can fill; a bigger file is taken for a damaged one.
inline constexpr std::size_t kMaxStateFileSize = 64 << 20;

// What a state file that does not parse is renamed to: the path with this suffix, then
// ".1", ".2", ... when earlier ones are still there.
inline constexpr std::string_view kSetAsideSuffix = ".damaged";

// The sessions the file at `path` holds; none when there is no file, and nullopt when the
// file is there but cannot be read (permissions, I/O): it is kept as it is, named in an
// ERROR, and must not be overwritten. A file that reads but is not a state file of this
// version is renamed (kSetAsideSuffix) and named in a WARNING: a damaged file costs the
// sessions it held, never the start. Temporary files of a write cut short are removed.
std::optional<std::vector<control::StoredSession>> loadOrSetAside(const std::string& path);

// Rewrites the state file whenever told of a change: atomically (a reader or the next
// start finds the old file or the whole new one), mode 0600, and coalesced: changes within
// `coalesce` of the first one are written together, from one snapshot taken at write time;
// after a write the next waits at least four times as long as that write took, so that a
// large cache under a stream of announcements costs the writer at most a fifth of a core.
// The file is known to differ from the cache until a write of a snapshot taken after the
// last change succeeds: a failed write is retried, after a pause that doubles from
// `coalesce` up to kMaxRetryPause, with no further change needed. The first failure of a
// streak is a WARNING, the first success after it an INFO; every failure is counted.
//
// A file is never larger than what the next start reads (`maxSize`): past it, the
// sessions announced last are kept and the oldest left out, with a WARNING when that
// begins and the number left out in sessionsLeftOut().
class StateWriter {
 public:
  using Snapshot = std::function<std::vector<control::StoredSession>()>;
  static constexpr auto kMaxRetryPause = std::chrono::seconds(30);

  StateWriter(std::string path, Snapshot snapshot,
              std::chrono::milliseconds coalesce = std::chrono::milliseconds(50),
              std::size_t maxSize = kMaxStateFileSize);
  // Writes what still differs.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Marks the cache changed; returns at once. Callable from any thread.
  void changed();
  // Writes what differs now, on the calling thread, after a write in progress has ended
  // (waited for until `deadline`): for a stop. True when the file then matches the cache.
  bool flush(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  // Failed writes since start.
  std::uint64_t writeFailures() const { return failures_.load(std::memory_order_relaxed); }
  // Sessions left out of the last file written, for want of room.
  std::size_t sessionsLeftOut() const { return leftOut_.load(std::memory_order_relaxed); }
  // Whether the file on disk is known to hold the cache's last state.
  bool upToDate() const;

 private:
  void run(std::stop_token stop);
  // Writes a snapshot with the lock released; marks the file up to date on success.
  bool writeNow(std::unique_lock<std::mutex>& lock);
  bool write();
  bool writeText(const std::string& text);
  // The snapshot's text within maxSize_, leaving out the oldest sessions when needed.
  std::string boundedText(std::vector<control::StoredSession> sessions);

  const std::string path_;
  const Snapshot snapshot_;
  const std::chrono::milliseconds coalesce_;
  const std::size_t maxSize_;
  mutable std::mutex mutex_;
  std::condition_variable_any wake_;
  std::uint64_t changes_ = 0;  // changes told so far
  std::uint64_t written_ = 0;  // the changes the file on disk holds
  bool writing_ = false;
  bool failing_ = false;  // only the thread that writes touches it
  std::atomic<std::uint64_t> failures_{0};
  std::atomic<std::size_t> leftOut_{0};
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace sessionstate
