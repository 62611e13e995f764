/*
 * Forks and executes a program with its output sent to two files in a temporary directory, then
 * follows it by polling. wait collects the exit status without blocking in the kernel, and out,
 * err and waitForErr read the files, also while the child runs. reaped_ records that the status
 * was collected, which tells the destructor whether there is still a process to kill. run ties
 * these together for commands that should simply finish.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/files.hpp"

namespace support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                 const std::vector<std::string>& unsetEnv) {
  fs::path dir = makeTempDir("olvane-proc-");
  outFile_ = dir / "stdout";
  errFile_ = dir / "stderr";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = ::open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::setpgid(0, 0);
    // Removal comes before the additions, so a name given in both lists ends up set.
    for (const auto& name : unsetEnv) ::unsetenv(name.c_str());
    // putenv keeps the pointer it gets instead of copying, so each string needs storage of its
    // own.
    for (const auto& kv : extraEnv) ::putenv(::strdup(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // Once reaped, the pid may belong to another process, so it must not be signalled. The group
  // kill reaches descendants; the kill by pid covers a child that has not yet called setpgid.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  fs::remove_all(outFile_.parent_path(), ec);
}

std::string Process::out() const { return readFile(outFile_); }
std::string Process::err() const { return readFile(errFile_); }

std::optional<ExitStatus> Process::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return decode(status);
    }
    // Tested after waitpid, so even a zero timeout checks once. A timeout leaves the child
    // running, and wait may be called again.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

bool Process::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (err().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
              const std::vector<std::string>& unsetEnv, std::chrono::milliseconds timeout) {
  Process p(argv, extraEnv, unsetEnv);
  auto status = p.wait(timeout);
  // Throwing destroys p, which kills the child.
  if (!status) throw std::runtime_error("process did not end in time: " + argv.front());
  return {*status, p.out(), p.err()};
}

}  // namespace support
