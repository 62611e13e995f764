#pragma once
// The platform simulator for tests, in two forms with one way to reach it:
//   EmbeddedPlatform  the simulator inside the test process, serving on threads of its own
//                     (unit tests of clients that talk to the platform);
//   SimProcess        the olvane-sim program as a child process, ready once it has printed
//                     its ports (tests that run the real daemon against it).
//
//   support::SimProcess platform;              // or SimProcess({"--lb-cookie", "LB"})
//   ASSERT_TRUE(platform.ready()) << platform.error();
//   settings: API_CA_CRT = platform.caPem(), endpoint = platform.controlUrl("/rdp-proxy")

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "control_client.hpp"
#include "options.hpp"
#include "platform.hpp"
#include "simulator.hpp"
#include "support/process.hpp"

namespace support {

// A running simulator as its state directory and ports tell it.
class PlatformEndpoints {
 public:
  const sim::Ports& ports() const { return ports_; }
  const std::filesystem::path& stateDir() const { return stateDir_; }
  std::string caPem() const;           // the test CA, for API_CA_CRT
  std::string untrustedCaPem() const;  // the second CA, which signs nothing the platform trusts
  std::string intermediateCaPem() const;  // the issuing CA below caPem() (--server-issuer intermediate)
  std::string controlUrl(const std::string& endpoint = "/rdp-proxy") const;  // wss://127.0.0.1:<control><endpoint>
  std::string plainControlUrl(const std::string& endpoint = "/rdp-proxy") const;  // ws://127.0.0.1:<http><endpoint>
  std::string publicEndpoint() const;                                        // https://127.0.0.1:<https>
  sim::Control control() const { return sim::Control(ports_.admin); }
  // Polls the simulator's state until `done` holds for it; a test failure when it never does.
  boost::json::object waitFor(const std::function<bool(const boost::json::object&)>& done) const;

 protected:
  std::filesystem::path stateDir_;
  sim::Ports ports_;
};

class EmbeddedPlatform : public PlatformEndpoints {
 public:
  // The options' state directory is replaced by a fresh temporary one.
  explicit EmbeddedPlatform(sim::Options options = {});
  ~EmbeddedPlatform();
  EmbeddedPlatform(const EmbeddedPlatform&) = delete;
  EmbeddedPlatform& operator=(const EmbeddedPlatform&) = delete;

 private:
  std::unique_ptr<sim::Simulator> sim_;
};

class SimProcess : public PlatformEndpoints {
 public:
  explicit SimProcess(std::vector<std::string> extraArgs = {},
                      std::chrono::milliseconds readyTimeout = std::chrono::seconds(20));
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return ready_; }
  std::string error() const;  // what went wrong when not ready, with the process output
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// Parses a "READY admin=.. control=.. https=.. http=.." line.
bool parseReadyLine(const std::string& text, sim::Ports& ports);

}  // namespace support
