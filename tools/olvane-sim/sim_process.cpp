/*
 * Starts the simulator as a child process with a temporary state directory and polls its output
 * until a line announces the four ports. The constructor does not report failure itself: ready_
 * stays false and error() explains why. The URL helpers rely on the parsed ports, so they are
 * meaningful only once the process is ready.
 */
#include "sim_process.hpp"

#include <stdlib.h>

#include <sstream>
#include <thread>

namespace sim {

bool ParseReadyLine(const std::string& text, Ports& ports) {
  size_t start = text.find("READY ");
  if (start == std::string::npos) return false;
  // Output arrives in pieces, so without the newline a port number might be cut short; the caller
  // tries again with more text.
  size_t end = text.find('\n', start);
  if (end == std::string::npos) return false;  // not complete yet
  // Skips the 6 characters of "READY ", leaving the space-separated key=value items. Unknown keys
  // are ignored.
  std::istringstream line(text.substr(start + 6, end - start - 6));
  std::string item;
  int found = 0;
  while (line >> item) {
    size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    std::string key = item.substr(0, eq);
    auto port = static_cast<std::uint16_t>(std::stoul(item.substr(eq + 1)));
    if (key == "admin") ports.admin = port, ++found;
    else if (key == "control") ports.control = port, ++found;
    else if (key == "https") ports.https = port, ++found;
    else if (key == "http") ports.http = port, ++found;
  }
  return found == 4;
}

SimProcess::SimProcess(std::vector<std::string> extraArgs, std::chrono::milliseconds readyTimeout) {
  std::string pattern = (std::filesystem::temp_directory_path() / "olvane-sim-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer. On
  // failure process_ stays null, which error() uses to tell this case apart.
  if (!::mkdtemp(pattern.data())) return;
  stateDir_ = pattern;
  std::vector<std::string> argv = {OLVANE_SIM_BINARY, "--state-dir", stateDir_.string()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<testkit::Process>(argv);
  const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ParseReadyLine(process_->out(), ports_)) {
      ready_ = true;
      return;
    }
    // The wait of up to 20 ms also paces the polling loop.
    if (process_->wait(std::chrono::milliseconds(20))) return;  // exited early
  }
}

SimProcess::~SimProcess() {
  // The process must end before the directory is removed, or it could still be writing there.
  process_.reset();  // kills the simulator
  std::error_code ignored;
  if (!stateDir_.empty()) std::filesystem::remove_all(stateDir_, ignored);
}

std::string SimProcess::error() const {
  if (ready_) return {};
  if (!process_) return "could not create a state directory";
  return "olvane-sim did not become ready; stdout: " + process_->out() + " stderr: " + process_->err();
}

std::string SimProcess::caPem() const { return testkit::readFile(stateDir_ / "ca.crt"); }

std::string SimProcess::controlUrl(const std::string& endpoint) const {
  return "wss://127.0.0.1:" + std::to_string(ports_.control) + endpoint;
}

std::string SimProcess::publicEndpoint() const { return "https://127.0.0.1:" + std::to_string(ports_.https); }

}  // namespace sim
