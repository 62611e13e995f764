/*
 * Loads the saved sessions at start and keeps the file in step with the cache afterwards.
 * StateWriter compares two counters: changes_ goes up with each change told, written_ is the count
 * the file covers, and the file is current when they are equal. The writer thread in run() and
 * callers of flush() both write through writeNow(), which takes a snapshot, encodes it within the
 * size limit and replaces the file. mutex_ guards the counters and writing_ but is released during
 * the write itself; writing_ then keeps a second writer out.
 */
#include "sessionstate/state_file.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include "enrollment/atomic_file.hpp"
#include "logging/logging.hpp"
#include "sessionstate/format.hpp"

namespace sessionstate {

namespace {

// The outcomes are kept apart because loadOrSetAside answers them differently: a missing file is a
// normal first start, a failed read leaves the file alone, and one too large is set aside.
enum class Read { missing, read, failed, tooLarge };

// The whole file, up to kMaxStateFileSize; `reason` says why it could not be read.
Read readWhole(const std::string& path, std::string& text, std::string& reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Read::missing;
    reason = std::strerror(errno);
    return Read::failed;
  }
  char chunk[65536];
  for (;;) {
    // A read may return less than a full chunk, so only 0 means the end of the file. A call
    // interrupted by a signal is repeated.
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so the text never passes the limit by more than 64 KiB, however
    // large the file is.
    if (text.size() > kMaxStateFileSize) {
      ::close(fd);
      reason = fmt::format("larger than {} bytes", kMaxStateFileSize);
      return Read::tooLarge;
    }
  }
  ::close(fd);
  return reason.empty() ? Read::read : Read::failed;
}

// The first free name of kSetAsideSuffix, ".1", ".2", ...: a file set aside earlier is
// evidence too, never overwritten.
std::optional<std::string> freeSetAsideName(const std::string& path) {
  const std::string base = path + std::string(kSetAsideSuffix);
  // Tries "x.damaged", then "x.damaged.1" up to "x.damaged.999", and gives up with nullopt when
  // none is free.
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : fmt::format("{}.{}", base, n);
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as a name in use.
    if (::lstat(name.c_str(), &st) != 0 && errno == ENOENT) return name;
  }
  return std::nullopt;
}

void setAside(const std::string& path, const std::string& reason) {
  const std::optional<std::string> aside = freeSetAsideName(path);
  // link, then unlink: unlike rename, link never replaces a file that appeared meanwhile.
  if (!aside || ::link(path.c_str(), aside->c_str()) != 0 || ::unlink(path.c_str()) != 0) {
    logging::Warningf("Session state file {} cannot be used ({}) nor set aside ({}): starting with no sessions", path,
                      reason, aside ? std::strerror(errno) : "too many set aside already");
    return;
  }
  logging::Warningf("Session state file {} cannot be used ({}): set aside as {}, starting with no sessions", path,
                    reason, *aside);
}

// A write cut short (the process killed between creating its temporary file and renaming
// it) leaves ".<name>.<8 hex digits>" beside the file.
bool isTemporaryOf(std::string_view entry, std::string_view name) {
  // The 10 is the leading dot, the dot after the name and eight hex digits: for "state.json" (10
  // characters) an entry must have 20, as ".state.json.1a2b3c4d" does. Testing the length first
  // keeps the indexing below in range.
  if (entry.size() != name.size() + 10 || entry[0] != '.' || entry.substr(1, name.size()) != name ||
      entry[name.size() + 1] != '.')
    return false;
  return std::all_of(entry.end() - 8, entry.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

void removeTemporaries(const std::string& path) {
  const std::filesystem::path file(path);
  const std::string name = file.filename().string();
  std::error_code ec;
  // A directory that cannot be opened sets ec and gives an empty range, so nothing is removed and
  // the start goes on.
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    if (!isTemporaryOf(entry.path().filename().string(), name)) continue;
    std::error_code removed;
    if (std::filesystem::remove(entry.path(), removed))
      logging::Infof("Removed {}, left by a session state write that was cut short", entry.path().string());
  }
}

}  // namespace

// Call this before a StateWriter for the same path exists: the clean-up matches by name alone and
// would take the temporary file of a write in progress for a leftover.
std::optional<std::vector<control::StoredSession>> loadOrSetAside(const std::string& path) {
  removeTemporaries(path);
  std::string text, reason;
  switch (readWhole(path, text, reason)) {
    case Read::missing:
      logging::Infof("No session state file {}: starting with no sessions", path);
      return std::vector<control::StoredSession>{};
    case Read::failed:
      logging::Errorf("Session state file {} cannot be read ({}): kept as it is; sessions are not kept across "
                      "restarts until it can be read",
                      path, reason);
      return std::nullopt;
    case Read::tooLarge:
      setAside(path, reason);
      return std::vector<control::StoredSession>{};
    case Read::read:
      break;
  }
  auto sessions = decode(text);
  if (!sessions) {
    setAside(path, sessions.error().message);
    return std::vector<control::StoredSession>{};
  }
  logging::Infof("Restored {} sessions from {}", sessions->size(), path);
  return std::move(*sessions);
}

// Members are initialised in the order of their declaration, so thread_ starts when the others are
// ready. The snapshot function is called on the writer thread and on the threads that call
// flush(), one call at a time and without mutex_ held.
StateWriter::StateWriter(std::string path, Snapshot snapshot, std::chrono::milliseconds coalesce,
                         std::size_t maxSize)
    : path_(std::move(path)), snapshot_(std::move(snapshot)), coalesce_(coalesce), maxSize_(maxSize),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

// The stop request wakes run() from either of its waits, and it may return with changes unwritten.
// Flushing after the join picks those up, in a single attempt with no retry.
StateWriter::~StateWriter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  flush();
}

void StateWriter::changed() {
  {
    std::lock_guard lock(mutex_);
    // Raised under the lock so that run() cannot test the counters, miss this change and then
    // sleep through the notification.
    ++changes_;
  }
  wake_.notify_all();
}

bool StateWriter::upToDate() const {
  std::lock_guard lock(mutex_);
  return written_ == changes_;
}

bool StateWriter::flush(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  const auto idle = [this] { return !writing_; };
  // The largest time point means no deadline and takes the plain wait, so no arithmetic is done on
  // it.
  if (deadline == std::chrono::steady_clock::time_point::max()) wake_.wait(lock, idle);
  else if (!wake_.wait_until(lock, deadline, idle)) return false;
  // Writes nothing when the counters already agree. The deadline limits the wait above, not the
  // time this write takes.
  return written_ == changes_ || writeNow(lock);
}

void StateWriter::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  auto pause = coalesce_;
  while (!stop.stop_requested()) {
    // The wait returns its condition's value, so false means that a stop was requested with
    // nothing to write.
    if (!wake_.wait(lock, stop, [this] { return written_ != changes_ && !writing_; })) return;
    // Changes that follow within the window join this write; after a failure the window
    // is the retry pause.
    wake_.wait_for(lock, stop, pause, [] { return false; });
    if (stop.stop_requested()) return;
    // The lock was released during the pause, so the condition has to be tested again.
    if (written_ == changes_ || writing_) continue;  // a flush took it
    const auto started = std::chrono::steady_clock::now();
    if (writeNow(lock)) {
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // A write of 300 ms is followed by a pause of 1200 ms; one of 5 ms, with a coalesce of 50
      // ms, by the usual 50.
      pause = std::max(coalesce_, 4 * took);
    } else {
      // From a pause of 50 ms, failures in a row lead to 100, 200, 400 ms and so on up to 30 s.
      // The counters still differ, so the loop tries again without a new change.
      pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, coalesce_), kMaxRetryPause);
    }
  }
}

// Call with the lock held and writing_ false; it returns with the lock held again.
bool StateWriter::writeNow(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  // The snapshot is taken after this count: changes told later are not in it.
  const std::uint64_t covered = changes_;
  lock.unlock();
  const bool ok = write();
  lock.lock();
  writing_ = false;
  // If changes_ was 7 at the start and is 9 now, written_ becomes 7: the counters still differ and
  // run() writes once more.
  if (ok) written_ = std::max(written_, covered);
  // Wakes a flush() waiting for writing_ to clear, and run(), whose condition tests it too.
  wake_.notify_all();
  return ok;
}

std::string StateWriter::boundedText(std::vector<control::StoredSession> sessions) {
  std::string text = encode(sessions);
  const std::size_t all = sessions.size();
  if (text.size() > maxSize_ && !sessions.empty()) {
    // Newest first: a session announced lately is the likeliest to be in use.
    std::sort(sessions.begin(), sessions.end(),
              [](const auto& a, const auto& b) { return a.announced > b.announced; });
    while (text.size() > maxSize_ && !sessions.empty()) {
      // Cut in proportion to the excess, with a margin, so that a few rounds suffice.
      const double fits = static_cast<double>(maxSize_) / static_cast<double>(text.size());
      // With room for 1000 bytes, 10 sessions taking 2000 give 10 * 0.5 * 0.98 = 4.9, so 4 are
      // kept and encoded again.
      const auto keep = static_cast<std::size_t>(static_cast<double>(sessions.size()) * fits * 0.98);
      // Drops at least one session each round, so the loop ends even when the estimate would keep
      // them all.
      sessions.resize(std::min(keep, sessions.size() - 1));
      text = encode(sessions);
    }
  }
  const std::size_t leftOut = all - sessions.size();
  // Tests the count from the previous round before it is replaced below, so the warning comes once
  // until everything fits again.
  if (leftOut > 0 && leftOut_.load(std::memory_order_relaxed) == 0)
    logging::Warningf("Session state file {} would be larger than {} bytes, which the next start would not read: "
                      "the {} sessions announced longest ago are left out of it",
                      path_, maxSize_, leftOut);
  leftOut_.store(leftOut, std::memory_order_relaxed);
  return text;
}

bool StateWriter::write() {
  // The snapshot and the text are temporaries, already freed when the trim below runs; held in
  // named variables they would still be in use.
  const bool written = writeText(boundedText(snapshot_()));
  // The snapshot and its text are the largest allocations the daemon makes, on this
  // thread's arena, which the allocator would otherwise keep: give them back.
  ::malloc_trim(0);
  return written;
}

bool StateWriter::writeText(const std::string& text) {
  constexpr enrollment::FileMode kPrivate{0600, false, true};
  constexpr enrollment::FileRole kRole{"Failed to create session state file", "Failed to write session state file"};
  auto written = enrollment::replaceFile(path_, text, kPrivate, kRole);
  if (!written) {
    failures_.fetch_add(1, std::memory_order_relaxed);
    // exchange returns the earlier value, so just the first failure of a streak logs. failing_
    // needs no lock because writing_ admits one writer at a time; failures_ is atomic since other
    // threads read it.
    if (!std::exchange(failing_, true))
      logging::Warningf("{}: retrying; until a write succeeds, a restart loses the sessions' changes since the last "
                        "one",
                        written.error());
    return false;
  }
  if (std::exchange(failing_, false)) logging::Infof("Session state file {} written again", path_);
  return true;
}

}  // namespace sessionstate
