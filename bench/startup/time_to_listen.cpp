// Start-up time of a server on a Unix socket: from exec to the first accepted connection,
// over several starts. Each start is stopped with SIGTERM before the next one.
// Prints one line of JSON with the median, the minimum and the maximum in milliseconds.
//
//   time_to_listen <socket> <starts> <program> [args...]

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

bool accepts(const sockaddr_un& addr) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// One start; the time until the socket accepts, or nothing if the program ended first
// or did not listen within the time limit.
std::optional<double> timeOneStart(const sockaddr_un& addr, char** command) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::execv(command[0], command);
    std::perror("exec");
    ::_exit(127);
  }
  std::optional<double> elapsed;
  while (Clock::now() - start < 60s) {
    if (accepts(addr)) {
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return std::nullopt;
    // Fine enough against start-ups of tens of milliseconds, without hogging a core.
    std::this_thread::sleep_for(200us);
  }
  ::kill(pid, SIGTERM);
  int status;
  ::waitpid(pid, &status, 0);
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <socket> <starts> <program> [args...]\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  const int starts = std::stoi(argv[2]);

  std::vector<double> times;
  for (int i = 0; i < starts; ++i) {
    // A socket file left by an earlier start must not answer for this one.
    ::unlink(argv[1]);
    auto t = timeOneStart(addr, argv + 3);
    if (!t) {
      std::fprintf(stderr, "start %d: the program did not listen\n", i + 1);
      return 1;
    }
    times.push_back(*t);
  }
  std::sort(times.begin(), times.end());
  std::printf("{\"starts\": %zu, \"median_ms\": %.1f, \"min_ms\": %.1f, \"max_ms\": %.1f}\n", times.size(),
              times[times.size() / 2], times.front(), times.back());
  return 0;
}
