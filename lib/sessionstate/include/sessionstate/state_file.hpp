#pragma once
// The state file that carries the credential cache's sessions over a restart: read once at
// start, before the local socket listens, and rewritten after changes by a thread of its
// own, so that neither a control client announcing a session nor a request being answered
// ever waits for the disk.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/cred_cache.hpp"

namespace sessionstate {

// Larger than any cache the platform can fill; a bigger file is taken for a damaged one.
inline constexpr std::size_t kMaxStateFileSize = 64 << 20;

// What a state file that cannot be used is renamed to: the path with this suffix.
inline constexpr std::string_view kSetAsideSuffix = ".damaged";

// The sessions the file at `path` holds; none when there is no file. A file that cannot be
// read or is not a state file of this version is renamed (kSetAsideSuffix) and named in a
// WARNING: a damaged file costs the sessions it held, never the start.
std::vector<control::StoredSession> loadOrSetAside(const std::string& path);

// Rewrites the state file whenever told of a change: atomically (a reader or the next
// start finds the old file or the whole new one), mode 0600, and coalesced: changes within
// `coalesce` of the first one are written together, from one snapshot taken at write time.
// A failed write is a WARNING (once until a write succeeds again); the file is rewritten
// at the next change.
class StateWriter {
 public:
  using Snapshot = std::function<std::vector<control::StoredSession>()>;

  StateWriter(std::string path, Snapshot snapshot,
              std::chrono::milliseconds coalesce = std::chrono::milliseconds(50));
  // Writes what is still pending.
  ~StateWriter();
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Marks the cache changed; returns at once. Callable from any thread.
  void changed();
  // Writes a pending change now, on the calling thread, after a write in progress has
  // ended: for an orderly stop.
  void flush();

 private:
  void run(std::stop_token stop);
  // Takes the pending change (the lock held), writes it with the lock released.
  void writePending(std::unique_lock<std::mutex>& lock);
  void write();

  const std::string path_;
  const Snapshot snapshot_;
  const std::chrono::milliseconds coalesce_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool pending_ = false;
  bool writing_ = false;
  bool failing_ = false;  // only the thread that writes touches it
  std::jthread thread_;   // last: stopped and joined before the members it uses go
};

}  // namespace sessionstate
