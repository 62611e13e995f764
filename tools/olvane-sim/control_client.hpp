#pragma once
// A small blocking client of the simulator's command interface, for tests.
//
//   sim::Control control(ports.admin);
//   control.announce({.sessionId = "s1", .services = {service}});
//   control.misbehave({{"resolve", "silent"}});
//   auto state = control.state();

#include <boost/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "model/web_service_object.hpp"

namespace sim {

struct Announcement {
  std::string sessionId;
  std::vector<model::WebServiceObject> services;
  std::string instance;  // app id; empty: the first instance
  std::string endpoint;  // e.g. "/rdp-mitm"; empty: the instance's newest connection
};

class Control {
 public:
  explicit Control(std::uint16_t adminPort) : port_(adminPort) {}

  // One command; the answer's JSON body, or an error naming the status and body.
  common::Result<boost::json::value> call(const std::string& method, const std::string& target,
                                          const boost::json::object& body = {}) const;

  // Announces a session and waits until the daemon has acknowledged it.
  common::Result<void> announce(const Announcement& announcement) const;
  common::Result<void> closeSession(const std::string& sessionId, const std::string& instance = {}) const;
  common::Result<void> misbehave(const boost::json::object& settings) const;
  common::Result<boost::json::object> state() const;

  // Polls the state until `done` holds for it, or fails when `timeout` has passed.
  common::Result<boost::json::object> waitFor(const std::function<bool(const boost::json::object&)>& done,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Waits until `count` connections in all are registered.
  common::Result<void> waitForRegistered(size_t count,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::uint16_t port_;
};

// The registered connections in a state document.
size_t RegisteredConnections(const boost::json::object& state);

}  // namespace sim
