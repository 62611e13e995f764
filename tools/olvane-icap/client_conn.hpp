#pragma once
// The daemon's side of the supervisor's connection interfaces: a clientConn is one logical
// connection to one instance service. Each Run dials and registers a control client,
// completes certificate enrollment when this connection carries the pending request,
// publishes the client for password look-ups and lasts as long as the control connection.
// The supervisor runs the same clientConn again for every reconnect; it keeps the
// instance's load-balancer cookie from one run to the next.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "enrollment/cert_context.hpp"
#include "common/result.hpp"
#include "evaluation/client_registry.hpp"
#include "supervisor/client_connection.hpp"
#include "control/client.hpp"
#include "service_manager.hpp"

namespace icapd {

// What a connection reports when the service has to stop; the service decides what
// follows. Both are called with the connection's lock held.
struct ServiceStop {
  // The certificate request cannot be delivered, or the issued certificate cannot be
  // received or stored. If it returns, the run that met it fails.
  std::function<void(const common::Error& reason)> Failed;
  // A connection has registered and stored the certificate when it carried the request:
  // register-only mode is complete, or, while the service serves, the connection is up.
  // May be unset.
  std::function<void()> Registered;
};

// Dials and registers one control client, logging the attempt and its outcome.
boost::asio::awaitable<common::Result<std::shared_ptr<control::Client>>> connectToServer(control::ClientParameters params);

class clientConn final : public supervisor::ClientConnection {
 public:
  // `census`, when given, counts this connection for as long as it exists.
  clientConn(std::string serviceIdentifier, std::optional<https::Cookie> cookie, control::ClientParameters clientParams,
             evaluation::ClientRegistry& clients, enrollment::CertContext& certificates, ServiceStop stop,
             ConnectionCensus* census = nullptr);
  ~clientConn() override;
  clientConn(const clientConn&) = delete;
  clientConn& operator=(const clientConn&) = delete;

  // Also: from now on this connection takes no certificate request (see takePendingRequest).
  void Fail() override;
  std::optional<https::Cookie> GetSessionCookie() override;
  boost::asio::awaitable<common::Result<void>> Run() override;
  void SetSessionCookie(std::optional<https::Cookie> cookie) override;

 private:
  boost::asio::awaitable<void> takePendingRequest();
  control::ClientParameters attemptParameters();
  common::Result<void> adopt(const std::shared_ptr<control::Client>& connected);
  common::Result<void> storeCertificate(control::Client& connected);

  // Guards every field below; held only for short updates, never while waiting for the
  // certificate request, dialling or running the connection.
  std::mutex m;
  const std::string serviceIdentifier;
  std::optional<https::Cookie> cookie;
  const control::ClientParameters clientParams;
  evaluation::ClientRegistry& clients;
  enrollment::CertContext& certificates;
  std::string csr;  // the certificate request this connection still has to deliver
  bool givenUp = false;  // Fail was called: this connection takes no certificate request
  std::shared_ptr<control::Client> client;  // set while a run is connected
  const ServiceStop stop;
  ConnectionCensus* const census;
};

// One per enabled service: makes the clientConn for each instance the supervisor keeps.
class clientConnFactory final : public supervisor::ClientConnectionFactory {
 public:
  clientConnFactory(control::ClientParameters clientParams, evaluation::ClientRegistry& clients,
                    enrollment::CertContext& certificates, ServiceStop stop, ConnectionCensus* census = nullptr);

  std::shared_ptr<supervisor::ClientConnection> NewClientConnection(
      const std::string& serviceIdentifier, const std::optional<https::Cookie>& cookie) override;
  // The same connection, reporting to `stop` in place of this factory's own.
  std::shared_ptr<clientConn> newConnection(const std::string& serviceIdentifier,
                                            const std::optional<https::Cookie>& cookie, ServiceStop stop) const;
  const ServiceStop& serviceStop() const { return stop; }

 private:
  const control::ClientParameters clientParams;
  evaluation::ClientRegistry& clients;
  enrollment::CertContext& certificates;
  const ServiceStop stop;
  ConnectionCensus* const census;
};

}  // namespace icapd
