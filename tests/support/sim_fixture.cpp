/*
 * Starts the platform simulator, in process or as a child, and turns its state directory and ports
 * into certificates and URLs. Both forms fill stateDir_ and ports_ in the shared base class, whose
 * accessors depend on them. EmbeddedPlatform gets the ports from the simulator object and throws
 * if creation fails. SimProcess polls the child's output for its READY line and does not throw
 * when that fails to appear, so callers check ready() before using an endpoint.
 */
#include "support/sim_fixture.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "support/files.hpp"

namespace support {
namespace fs = std::filesystem;

// ---- PlatformEndpoints --------------------------------------------------------------------

std::string PlatformEndpoints::caPem() const { return readFile(stateDir_ / "ca.crt"); }
std::string PlatformEndpoints::untrustedCaPem() const { return readFile(stateDir_ / "untrusted-ca.crt"); }
std::string PlatformEndpoints::intermediateCaPem() const { return readFile(stateDir_ / "intermediate-ca.crt"); }

std::string PlatformEndpoints::controlUrl(const std::string& endpoint) const {
  return "wss://127.0.0.1:" + std::to_string(ports_.control) + endpoint;
}

// Unlike controlUrl, this goes to the http port without TLS.
std::string PlatformEndpoints::plainControlUrl(const std::string& endpoint) const {
  return "ws://127.0.0.1:" + std::to_string(ports_.http) + endpoint;
}

std::string PlatformEndpoints::publicEndpoint() const {
  return "https://127.0.0.1:" + std::to_string(ports_.https);
}

boost::json::object PlatformEndpoints::waitFor(const std::function<bool(const boost::json::object&)>& done) const {
  auto state = control().waitFor(done);
  if (!state) {
    // ADD_FAILURE marks the test failed but does not stop it, so the caller goes on with an empty
    // object.
    ADD_FAILURE() << "simulator state never got there: " << state.error().message;
    return {};
  }
  return *state;
}

// ---- EmbeddedPlatform ---------------------------------------------------------------------

EmbeddedPlatform::EmbeddedPlatform(sim::Options options) {
  stateDir_ = makeTempDir("olvane-sim-");
  options.stateDir = stateDir_;
  auto created = sim::Simulator::Create(options);
  if (!created) throw std::runtime_error("simulator: " + created.error().message);
  sim_ = std::move(*created);
  sim_->start();
  // Read after start, and copied so that the base class needs no access to the simulator.
  ports_ = sim_->ports();
}

EmbeddedPlatform::~EmbeddedPlatform() {
  // The simulator is stopped and destroyed before its state directory is removed from under it.
  sim_->stop();
  sim_.reset();
  std::error_code ignored;
  fs::remove_all(stateDir_, ignored);
}

// ---- SimProcess ---------------------------------------------------------------------------

bool parseReadyLine(const std::string& text, sim::Ports& ports) {
  size_t start = text.find("READY ");
  if (start == std::string::npos) return false;
  size_t end = text.find('\n', start);
  // The output file may be read in the middle of a write. Without the newline, "http=80" could be
  // the beginning of "http=8080".
  if (end == std::string::npos) return false;  // not complete yet
  // Skips the six characters of "READY ", so the stream holds only the key=port items, in whatever
  // order they come.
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
  // Unknown keys are passed over without being counted, so the line may gain items, but a line
  // that lacks one of the four is not accepted.
  return found == 4;
}

SimProcess::SimProcess(std::vector<std::string> extraArgs, std::chrono::milliseconds readyTimeout) {
  try {
    stateDir_ = makeTempDir("olvane-sim-");
  } catch (const std::runtime_error&) {
    return;  // not ready; error() says why
  }
  std::vector<std::string> argv = {OLVANE_SIM_BINARY, "--state-dir", stateDir_.string()};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  process_ = std::make_unique<Process>(argv);
  const auto deadline = std::chrono::steady_clock::now() + readyTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (parseReadyLine(process_->out(), ports_)) {
      ready_ = true;
      return;
    }
    // This wait is also the pause between polls. If the child has exited, the loop ends at once
    // with ready_ false, and process_ is kept so that error() can quote its output.
    if (process_->wait(std::chrono::milliseconds(20))) return;  // exited early
  }
}

SimProcess::~SimProcess() {
  // Goes first, since the Process destructor waits for the killed child and only then can the
  // directory be removed with nothing writing to it.
  process_.reset();  // kills the simulator
  std::error_code ignored;
  if (!stateDir_.empty()) fs::remove_all(stateDir_, ignored);
}

std::string SimProcess::error() const {
  if (ready_) return {};
  // A null process_ means the constructor returned before starting the program, because
  // makeTempDir threw.
  if (!process_) return "could not create a state directory";
  return "olvane-sim did not become ready; stdout: " + process_->out() + " stderr: " + process_->err();
}

}  // namespace support
