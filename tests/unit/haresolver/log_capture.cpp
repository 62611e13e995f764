#include "log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace testlog {

LogCapture::LogCapture() {
  std::string pattern = (std::filesystem::temp_directory_path() / "olvane-log-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  file_ = pattern;
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

LogCapture::~LogCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

std::string LogCapture::Text() const {
  std::fflush(stderr);
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testlog
