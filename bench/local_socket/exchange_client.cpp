// Load client for the local adaptation socket. Each exchange does what the proxy adapter
// does per request: connect, send one frame, shut down writing, read to end of stream,
// close. Prints rate and latency percentiles as one line of JSON.
//
//   exchange_client <socket> <exchanges> <concurrency> [frame-file]

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool exchangeOnce(const sockaddr_un& addr, const std::string& frame, std::string& reply) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  for (size_t sent = 0; ok && sent < frame.size();) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    if (ok) sent += static_cast<size_t>(n);
  }
  if (ok) ::shutdown(fd, SHUT_WR);
  reply.clear();
  char buf[4096];
  ssize_t n;
  while (ok && (n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return ok && !reply.empty();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <socket> <exchanges> <concurrency> [frame-file]\n", argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  const long total = std::stol(argv[2]);
  const int concurrency = std::stoi(argv[3]);
  std::string frame;
  if (argc > 4) {
    std::ifstream in(argv[4], std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    frame = s.str();
  } else {
    frame = icapd::EncodeFrame("https://portal.example.test/login", "", "application/x-www-form-urlencoded",
                               "Mozilla/5.0 (X11; Linux x86_64) Session=3f2a9c", "username=alice&password=Xq7PlaceholderKey");
  }

  std::atomic<long> next{0}, failures{0};
  std::vector<std::vector<double>> latencies(concurrency);
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&, w] {
      std::string reply;
      while (next.fetch_add(1) < total) {
        auto t0 = Clock::now();
        if (!exchangeOnce(addr, frame, reply)) failures++;
        latencies[w].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : workers) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))]; };
  std::printf("{\"exchanges\": %zu, \"failures\": %ld, \"rate\": %.0f, \"p50_us\": %.1f, \"p99_us\": %.1f}\n",
              all.size(), failures.load(), all.size() / seconds, pct(0.50), pct(0.99));
  return failures.load() == 0 ? 0 : 1;
}
