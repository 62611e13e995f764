/*
 * Points the standard error descriptor at a file in a temporary directory and keeps a duplicate of
 * the old one to put back. Reading flushes first, then loads the whole file, and still works after
 * stop(), since only the destructor removes the directory.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platformlog/platformlog.hpp"
#include "support/files.hpp"

namespace support {
namespace {

// Log lines reach standard error through their sink's thread: what was logged before a
// capture starts, ends or is read must have been written first.
void flushLogLines() {
  platformlog::Flush(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  std::fflush(stderr);
}

}  // namespace

LogCapture::LogCapture() : file_(makeTempDir("olvane-log-") / "stderr") {
  flushLogLines();
  saved_ = ::dup(STDERR_FILENO);
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

LogCapture::~LogCapture() {
  stop();
  std::error_code ignored;
  std::filesystem::remove_all(file_.parent_path(), ignored);
}

void LogCapture::stop() {
  // A negative saved_ means already restored, so the destructor may follow an explicit stop().
  if (saved_ < 0) return;
  flushLogLines();
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::string LogCapture::text() const {
  flushLogLines();
  return readFile(file_);
}

bool LogCapture::waitFor(const std::string& line, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks before checking the deadline, so even a zero timeout gets one look.
  while (!contains(line)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes behind each match: "aa" in "aaaa" is found at 0 and 2, giving 2. An empty
  // part counts as 0 instead of matching forever.
  for (auto at = text.find(part); !part.empty() && at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace support
