#pragma once
// The simulator as a child process for real-process tests: started with a private state
// directory, ready once it has printed its ports.
//
//   sim::SimProcess platform;                  // or SimProcess({"--lb-cookie", "LB"})
//   ASSERT_TRUE(platform.ready()) << platform.error();
//   settings: API_CA_CRT = platform.caPem(), endpoint = platform.controlUrl("/rdp-proxy")

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control_client.hpp"
#include "platform.hpp"
#include "testkit.hpp"

namespace sim {

class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> extraArgs = {},
                      std::chrono::milliseconds readyTimeout = std::chrono::seconds(20));
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  bool ready() const { return ready_; }
  std::string error() const;  // what went wrong when not ready, with the process output
  const Ports& ports() const { return ports_; }
  const std::filesystem::path& stateDir() const { return stateDir_; }
  std::string caPem() const;  // the test CA, for API_CA_CRT
  std::string controlUrl(const std::string& endpoint) const;  // wss://127.0.0.1:<control><endpoint>
  std::string publicEndpoint() const;                          // https://127.0.0.1:<https>
  Control control() const { return Control(ports_.admin); }
  testkit::Process& process() { return *process_; }

 private:
  std::filesystem::path stateDir_;
  std::unique_ptr<testkit::Process> process_;
  Ports ports_;
  bool ready_ = false;
};

// Parses a "READY admin=.. control=.. https=.. http=.." line.
bool ParseReadyLine(const std::string& text, Ports& ports);

}  // namespace sim
