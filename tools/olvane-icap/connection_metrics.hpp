#pragma once
// The control connections as the metrics see them: per service and instance, whether the
// connection is up, and how many attempts were made and failed. The counting sits
// between the supervisor and each connection (a decorator of the connection it runs), so
// the connections themselves know nothing of it.

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client_conn.hpp"
#include "metrics/instruments.hpp"
#include "supervisor/client_connection.hpp"

namespace icapd {

class ConnectionMetrics {
 public:
  struct Instance {
    Instance(std::string service, std::string instance) : service(std::move(service)), instance(std::move(instance)) {}
    const std::string service;   // "rdp-proxy" or "rdp-mitm"
    const std::string instance;  // the supervisor's identifier: "1", or the instance's id in HA mode
    metrics::Gauge up;
    metrics::Counter attempts;
    metrics::Counter failures;
  };

  // The record of one connection, made on first use; it stays (and keeps its address) for
  // the life of the process, also when the instance goes away.
  Instance& instance(std::string_view service, std::string_view instance);

  // Calls f(const Instance&) for each record, in the order they were made.
  template <class F>
  void forEach(F&& f) const {
    std::lock_guard lock(m_);
    for (const Instance& record : instances_) f(record);
  }

 private:
  mutable std::mutex m_;
  std::deque<Instance> instances_;  // a deque keeps references valid as it grows
};

// Makes each instance's connection with `connections` (which also hands each one the
// connection census), counted under `service`: an attempt per run, a failure per run that
// did not connect, up from registration to the end of the run.
class CountedConnectionFactory final : public supervisor::ClientConnectionFactory {
 public:
  CountedConnectionFactory(std::string service, ConnectionMetrics& metrics, clientConnFactory connections);

  std::shared_ptr<supervisor::ClientConnection> NewClientConnection(
      const std::string& serviceIdentifier, const std::optional<https::Cookie>& cookie) override;

 private:
  const std::string service_;
  ConnectionMetrics& metrics_;
  const clientConnFactory connections_;
};

}  // namespace icapd
