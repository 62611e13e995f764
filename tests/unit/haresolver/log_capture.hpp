#pragma once
// Sends the standard error stream, and so every log line, to a file while it lives.

#include <filesystem>
#include <string>

namespace testlog {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

}  // namespace testlog
