/*
 * Runs real programs against a throwaway copy of the daemon's directory and talks to their Unix
 * socket. A root object builds the directory and wraps a command so that it sees that directory at
 * the fixed path; a process object forks the command and sends its output to files, which the
 * parent rereads whenever it needs the text. Waiting is done by polling against a steady-clock
 * deadline. Temporary directories live as long as the object that made them, so output has to be
 * read before its process object goes away.
 */
#include "testkit.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "localframe/localframe.hpp"

namespace testkit {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

fs::path makeTempDir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a mutable
  // string.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// A program that calls exit(3) gives {true, 3}; one killed by SIGKILL gives {false, 9}.
ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}

}  // namespace

// A file that cannot be opened reads as an empty string, so output can be polled before the child
// has created its files.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

OlvaneRoot::OlvaneRoot() : dir_(makeTempDir("olvane-root-")) {
  fs::create_directories(dir_ / "etc");
  fs::create_directories(socketPath().parent_path());
  // A bind mount needs an existing target, so the real directory is created too; the destructor
  // leaves it in place.
  fs::create_directories("/opt/olvane");
}

OlvaneRoot::~OlvaneRoot() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

fs::path OlvaneRoot::socketPath() const {
  return dir_ / fs::path(localframe::kSocketPath).lexically_relative("/opt/olvane");
}

void OlvaneRoot::writeSettings(const std::string& toml) const {
  std::ofstream(etc() / "web-proxy-config.toml", std::ios::binary) << toml;
}

std::vector<std::string> OlvaneRoot::wrap(const std::vector<std::string>& argv) const {
  // sh takes the first argument after the script as $0, so the directory lands there and "$@" is
  // the command alone. Private propagation keeps the mount out of the host's namespace, and exec
  // lets the program keep the pid that signals are sent to.
  std::vector<std::string> wrapped = {
      "unshare", "-m", "--propagation", "private", "sh", "-c",
      "mount --bind \"$0\" /opt/olvane && exec \"$@\"", dir_.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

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
    // Unsetting comes first, so a variable named in both lists ends up set.
    for (const auto& name : unsetEnv) ::unsetenv(name.c_str());
    // putenv keeps the pointer it is given, hence the copy, which is never freed.
    for (const auto& kv : extraEnv) ::putenv(::strdup(kv.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
}

Process::~Process() {
  // A reaped pid may already belong to another process, so it must not be signalled. The negative
  // pid reaches the child's whole group; the second kill covers a child that has not yet entered
  // its own group.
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
    // Checked before the deadline, so a zero timeout still notices a child that has already ended.
    // The status can be collected once: a later call finds no child and returns nullopt after its
    // timeout.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return decode(status);
    }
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
  // Throwing destroys the process object, which kills the child and removes its output files.
  if (!status) throw std::runtime_error("process did not end in time: " + argv.front());
  return {*status, p.out(), p.err()};
}

std::optional<std::string> exchange(const fs::path& socket, const std::string& frame) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the last byte is never written, so the path stays terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  size_t sent = 0;
  while (sent < frame.size()) {
    ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    // A failed send does not end the exchange: the peer may have answered before reading
    // everything, and that reply is still collected.
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

bool waitForListening(const fs::path& socket, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt uses a fresh socket. The successful one reaches the listener as a connection
    // that closes without sending anything.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

bool waitForPath(const fs::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

}  // namespace testkit
