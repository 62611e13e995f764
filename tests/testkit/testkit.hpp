#pragma once
// Helpers for tests that run real processes. The daemon uses fixed paths under
// /opt/olvane; each test gets a private copy by running the process inside its own mount
// namespace with a temporary directory bind-mounted on /opt/olvane (needs root).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

// Settings lines that enable one service whose platform cannot be reached (nothing
// listens on the discard port), for tests of the local socket that need no platform: the
// daemon starts its socket while its connection attempts keep failing in the background.
inline constexpr const char* kUnreachablePlatform =
    "olvane_rdp_proxy_enabled = true\n"
    "olvane_instance_rdp_proxy_endpoint = \"wss://127.0.0.1:9/rdp-proxy\"\n";

// A temporary directory laid out as /opt/olvane: etc/ and sockets/ exist.
class OlvaneRoot {
 public:
  OlvaneRoot();
  ~OlvaneRoot();
  OlvaneRoot(const OlvaneRoot&) = delete;
  OlvaneRoot& operator=(const OlvaneRoot&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path etc() const { return dir_ / "etc"; }
  // The local socket as seen from outside the namespace (same inode as
  // localframe::kSocketPath inside it).
  std::filesystem::path socketPath() const;
  void writeSettings(const std::string& toml) const;

  // argv prefixed so that the program runs with this directory mounted on /opt/olvane.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

 private:
  std::filesystem::path dir_;
};

struct ExitStatus {
  bool exited = false;  // false: killed by a signal
  int code = -1;        // exit status or signal number
};

// A child process with its standard output and error captured to files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
          const std::vector<std::string>& unsetEnv = {});
  ~Process();  // kills the process if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits for exit; nullopt on timeout.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void signal(int sig) const;
  // Polls the captured standard error stream until it contains the text.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path outFile_, errFile_;
};

// Runs the command to completion and returns its status and outputs.
struct RunResult {
  ExitStatus status;
  std::string out, err;
};
RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {},
              const std::vector<std::string>& unsetEnv = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(20));

// One exchange over a Unix stream socket as the adapter does it: connect, send, shut
// down writing, read to end of stream. nullopt if connecting fails.
std::optional<std::string> exchange(const std::filesystem::path& socket, const std::string& frame);

// Polls until a Unix stream socket at the path accepts a connection.
bool waitForListening(const std::filesystem::path& socket, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Polls until the path exists.
bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::string readFile(const std::filesystem::path& path);

}  // namespace testkit
