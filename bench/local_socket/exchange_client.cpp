// Load client for the local adaptation socket. Each exchange does what the proxy adapter
// does per request: connect, send one frame, shut down writing, read to end of stream,
// close. Prints rate and latency percentiles as one line of JSON.
//
//   exchange_client <socket> <exchanges> <concurrency> [frame-file[:reply-file[:weight]]] ...
//
// Several frame files make a mix: exchange i sends the frame whose slot in the repeating
// weight pattern i falls on (weights 9 and 1: nine of the first frame, then one of the
// second). With a reply file, any other reply counts as a failure; without one, any
// non-empty reply is accepted. Failures are counted per kind and per frame, and the first
// few are shown on standard error. The exit status is 1 if any exchange failed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "localframe/localframe.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct MixEntry {
  std::string name;                   // the frame file, for the report
  std::string frame;
  std::optional<std::string> expect;  // the one acceptable reply, if known
  int weight = 1;
};

enum class Outcome { Ok, IoError, NopeInstead, WrongReply };

struct Sample {
  double micros;
  size_t entry;
  Outcome outcome;
};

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

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// "frame-file[:reply-file[:weight]]"
std::optional<MixEntry> parseEntry(const std::string& text) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() > 3) return std::nullopt;
  MixEntry entry;
  entry.name = parts[0];
  auto frame = readFile(parts[0]);
  if (!frame) return std::nullopt;
  entry.frame = std::move(*frame);
  if (parts.size() > 1 && !parts[1].empty()) {
    entry.expect = readFile(parts[1]);
    if (!entry.expect) return std::nullopt;
  }
  if (parts.size() > 2) entry.weight = std::stoi(parts[2]);
  if (entry.weight < 1) return std::nullopt;
  return entry;
}

Outcome judge(bool transferred, const std::string& reply, const MixEntry& entry) {
  if (!transferred) return Outcome::IoError;
  if (!entry.expect || reply == *entry.expect) return Outcome::Ok;
  return reply == "NOPE" ? Outcome::NopeInstead : Outcome::WrongReply;
}

double percentile(const std::vector<double>& sorted, double p) {
  return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
}

std::string printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 120)) out += (c >= 32 && c < 127) ? c : '.';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <socket> <exchanges> <concurrency> [frame-file[:reply-file[:weight]]] ...\n",
                 argv[0]);
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  const long total = std::stol(argv[2]);
  const int concurrency = std::stoi(argv[3]);

  std::vector<MixEntry> mix;
  for (int i = 4; i < argc; ++i) {
    auto entry = parseEntry(argv[i]);
    if (!entry) {
      std::fprintf(stderr, "cannot use mix entry \"%s\"\n", argv[i]);
      return 2;
    }
    mix.push_back(std::move(*entry));
  }
  if (mix.empty()) {
    const auto login = localframe::encode(
        "https://portal.example.test/login",
        {"", "application/x-www-form-urlencoded", "Mozilla/5.0 (X11; Linux x86_64) Session=3f2a9c"},
        "username=alice&password=Xq7PlaceholderKey");
    mix.push_back({"built-in", *login, std::nullopt, 1});
  }
  // One slot per unit of weight, runs kept together: the repeating pattern of the mix.
  std::vector<size_t> pattern;
  for (size_t e = 0; e < mix.size(); ++e) pattern.insert(pattern.end(), mix[e].weight, e);

  std::atomic<long> next{0};
  std::mutex reportMutex;
  int reported = 0;
  std::vector<std::vector<Sample>> samples(concurrency);
  for (auto& s : samples) s.reserve(total / concurrency + 1);
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < concurrency; ++w) {
    workers.emplace_back([&, w] {
      std::string reply;
      for (long i; (i = next.fetch_add(1)) < total;) {
        const size_t e = pattern[static_cast<size_t>(i) % pattern.size()];
        auto t0 = Clock::now();
        const bool transferred = exchangeOnce(addr, mix[e].frame, reply);
        const double micros = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        const Outcome outcome = judge(transferred, reply, mix[e]);
        samples[w].push_back({micros, e, outcome});
        if (outcome != Outcome::Ok) {
          std::lock_guard lock(reportMutex);
          if (reported++ < 5)
            std::fprintf(stderr, "exchange %ld (%s) failed: %s\n", i, mix[e].name.c_str(),
                         transferred ? ("reply \"" + printable(reply) + "\"").c_str() : "no reply");
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  std::vector<std::vector<double>> perEntry(mix.size());
  long counts[4] = {};
  std::vector<long> entryFailures(mix.size());
  for (const auto& worker : samples) {
    for (const Sample& s : worker) {
      all.push_back(s.micros);
      perEntry[s.entry].push_back(s.micros);
      counts[static_cast<int>(s.outcome)]++;
      if (s.outcome != Outcome::Ok) entryFailures[s.entry]++;
    }
  }
  std::sort(all.begin(), all.end());
  const long failures = counts[1] + counts[2] + counts[3];

  std::printf("{\"exchanges\": %zu, \"failures\": %ld, \"io_errors\": %ld, \"nope_instead\": %ld, \"wrong_reply\": %ld, "
              "\"seconds\": %.1f, \"rate\": %.0f, \"p50_us\": %.1f, \"p99_us\": %.1f",
              all.size(), failures, counts[1], counts[2], counts[3], seconds, all.size() / seconds, percentile(all, 0.50),
              percentile(all, 0.99));
  if (mix.size() > 1) {
    std::printf(", \"frames\": [");
    for (size_t e = 0; e < mix.size(); ++e) {
      std::sort(perEntry[e].begin(), perEntry[e].end());
      std::printf("%s{\"frame\": \"%s\", \"exchanges\": %zu, \"failures\": %ld, \"p50_us\": %.1f, \"p99_us\": %.1f}",
                  e ? ", " : "", mix[e].name.c_str(), perEntry[e].size(), entryFailures[e], percentile(perEntry[e], 0.50),
                  percentile(perEntry[e], 0.99));
    }
    std::printf("]");
  }
  std::printf("}\n");
  return failures == 0 ? 0 : 1;
}
