#pragma once
// Sends the standard error stream, and so every log line, to a file while it lives.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace support {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
  // Polls until the log holds `line`.
  bool waitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Sends the stream back where it went before, e.g. inside a death test, whose parent
  // reads the child's standard error.
  void stop();

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// How often `part` occurs in `text`, without overlaps: "exactly once" is 1 here, where
// find() == rfind() would also hold for a line that never came.
std::size_t occurrences(std::string_view text, std::string_view part);

}  // namespace support
