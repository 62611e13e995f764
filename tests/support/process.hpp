#pragma once
// Child processes for tests that run the real programs: output captured to files, waited
// for with a deadline, killed with their process group when the test lets go of them.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace support {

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

}  // namespace support
