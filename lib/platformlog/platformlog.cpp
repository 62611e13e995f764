#include "platformlog/platformlog.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace platformlog {
namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

void writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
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

void Print(std::string_view text) {
  std::string line = FormatLine(text);
  std::lock_guard lock(writeMutex());
  writeAll(line);
}

void Fatal(std::string_view text) {
  Print(text);
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace platformlog
