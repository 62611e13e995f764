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

#include "certs/cert_context.hpp"
#include "common/result.hpp"
#include "evaluation/client_registry.hpp"
#include "extenderutil/client_connection.hpp"
#include "icap/client.hpp"

namespace icapd {

// What a connection reports when the service has to stop; the service decides what
// follows. Both are called with the connection's lock held.
struct ServiceStop {
  // The certificate request cannot be delivered, or the issued certificate cannot be
  // received or stored. If it returns, the run that met it fails.
  std::function<void(const common::Error& reason)> Failed;
  // Register-only mode is complete: a connection has registered and stored the certificate
  // when it carried the request. Unset while the service serves.
  std::function<void()> Registered;
};

// Dials and registers one control client, logging the attempt and its outcome.
boost::asio::awaitable<common::Result<std::shared_ptr<icap::Client>>> connectToServer(icap::ClientParameters params);

class clientConn final : public extenderutil::ClientConnection {
 public:
  clientConn(std::string serviceIdentifier, std::optional<icap::Cookie> cookie, icap::ClientParameters clientParams,
             evaluation::ClientRegistry& clients, extenderutil::CertContext& certificates, ServiceStop stop);

  void Fail() override;
  std::optional<icap::Cookie> GetSessionCookie() override;
  boost::asio::awaitable<common::Result<void>> Run() override;
  void SetSessionCookie(std::optional<icap::Cookie> cookie) override;

 private:
  boost::asio::awaitable<void> takePendingRequest();
  icap::ClientParameters attemptParameters();
  common::Result<void> adopt(const std::shared_ptr<icap::Client>& connected);
  common::Result<void> storeCertificate(icap::Client& connected);

  // Guards every field below; held only for short updates, never while waiting for the
  // certificate request, dialling or running the connection.
  std::mutex m;
  const std::string serviceIdentifier;
  std::optional<icap::Cookie> cookie;
  const icap::ClientParameters clientParams;
  evaluation::ClientRegistry& clients;
  extenderutil::CertContext& certificates;
  std::string csr;  // the certificate request this connection still has to deliver
  std::shared_ptr<icap::Client> client;  // set while a run is connected
  const ServiceStop stop;
};

// One per enabled service: makes the clientConn for each instance the supervisor keeps.
class clientConnFactory final : public extenderutil::ClientConnectionFactory {
 public:
  clientConnFactory(icap::ClientParameters clientParams, evaluation::ClientRegistry& clients,
                    extenderutil::CertContext& certificates, ServiceStop stop);

  std::shared_ptr<extenderutil::ClientConnection> NewClientConnection(
      const std::string& serviceIdentifier, const std::optional<icap::Cookie>& cookie) override;

 private:
  const icap::ClientParameters clientParams;
  evaluation::ClientRegistry& clients;
  extenderutil::CertContext& certificates;
  const ServiceStop stop;
};

}  // namespace icapd
