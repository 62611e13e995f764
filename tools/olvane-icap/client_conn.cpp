#include "client_conn.hpp"

#include <utility>

#include "logging/logging.hpp"

namespace icapd {
namespace asio = boost::asio;

asio::awaitable<common::Result<std::shared_ptr<control::Client>>> connectToServer(control::ClientParameters params) {
  const std::string protocol = params.Protocol;
  const std::string baseUrl = params.BaseURL;
  logging::Infof("Connecting to Olvane {} at {}", protocol, baseUrl);
  auto connected = co_await control::Client::NewClient(std::move(params));
  if (!connected) {
    logging::Errorf("Failed to connect to Olvane {}: {}", protocol, connected.error());
    co_return connected.error();
  }
  logging::Infof("Connected to {}", baseUrl);
  co_return std::move(*connected);
}

clientConn::clientConn(std::string serviceIdentifier, std::optional<https::Cookie> cookie,
                       control::ClientParameters clientParams, evaluation::ClientRegistry& clients,
                       enrollment::CertContext& certificates, ServiceStop stop, ConnectionCensus* census)
    : serviceIdentifier(std::move(serviceIdentifier)),
      cookie(std::move(cookie)),
      clientParams(std::move(clientParams)),
      clients(clients),
      certificates(certificates),
      stop(std::move(stop)),
      census(census) {
  if (census) census->kept(+1);
}

clientConn::~clientConn() {
  if (census) census->kept(-1);
}

void clientConn::Fail() {
  std::lock_guard lock(m);
  givenUp = true;
  if (!csr.empty()) stop.Failed(common::fail("Certificate request failed terminally"));
  if (client) (void)client->Close();  // ends the connection Run is waiting on
}

std::optional<https::Cookie> clientConn::GetSessionCookie() {
  std::lock_guard lock(m);
  // The client reflects cookies the server set during its handshake.
  if (client) cookie = client->GetSessionCookie();
  return cookie;
}

void clientConn::SetSessionCookie(std::optional<https::Cookie> newCookie) {
  std::lock_guard lock(m);
  cookie = std::move(newCookie);
  if (client) client->SetSessionCookie(cookie);
}

// The request changes hands under m, the lock Fail takes: Fail either finds the request
// here (and reports it) or has marked this connection given up first, and then the
// request stays with the certificate context for the connections that remain. A run
// still under way when its connection was given up never carries the request away.
asio::awaitable<void> clientConn::takePendingRequest() {
  for (;;) {
    {
      std::lock_guard lock(m);
      // A request kept from a failed attempt is sent again.
      if (!csr.empty() || givenUp) co_return;
      if (auto taken = certificates.takeCSR()) {
        csr = std::move(*taken);
        co_return;
      }
    }
    // Another connection holds the request: wait for its certificate without m, so that
    // the supervisor's calls on this connection never wait for it.
    co_await certificates.waitForCertificate();
  }
}

control::ClientParameters clientConn::attemptParameters() {
  std::lock_guard lock(m);
  control::ClientParameters params = clientParams;
  params.serviceInstance.instance = serviceIdentifier;
  params.Cookie = cookie;
  params.CSR = csr;
  return params;
}

// Records the connected client and, when this registration delivered the certificate
// request, stores the issued certificate.
common::Result<void> clientConn::adopt(const std::shared_ptr<control::Client>& connected) {
  std::lock_guard lock(m);
  if (!csr.empty()) {
    if (auto stored = storeCertificate(*connected); !stored) {
      stop.Failed(stored.error());
      return stored;
    }
    csr.clear();
  }
  client = connected;
  if (stop.Registered) stop.Registered();
  return {};
}

common::Result<void> clientConn::storeCertificate(control::Client& connected) {
  auto [certificate, ca] = connected.GetICAPIMCertificate();
  if (certificate.empty()) return common::fail("No certificate for client");
  if (ca.empty()) return common::fail("No CA for client");
  logging::Infof("Received tls certificate");
  return certificates.WriteCertificate(certificate, ca);
}

asio::awaitable<common::Result<void>> clientConn::Run() {
  co_await takePendingRequest();
  auto connected = co_await connectToServer(attemptParameters());
  if (!connected) co_return connected.error();
  std::shared_ptr<control::Client> running = std::move(*connected);
  if (auto adopted = adopt(running); !adopted) {
    (void)running->Close();
    co_return adopted.error();
  }

  clients.addClient(running);
  if (census) census->up(+1);
  co_await running->Run();
  logging::Infof("Disconnected from Olvane {}", clientParams.Protocol);
  clients.removeClient(running.get());
  if (census) census->up(-1);

  (void)GetSessionCookie();  // keeps the last cookie the client held for the next run
  std::lock_guard lock(m);
  client.reset();
  co_return common::Result<void>();
}

clientConnFactory::clientConnFactory(control::ClientParameters clientParams, evaluation::ClientRegistry& clients,
                                     enrollment::CertContext& certificates, ServiceStop stop,
                                     ConnectionCensus* census)
    : clientParams(std::move(clientParams)),
      clients(clients),
      certificates(certificates),
      stop(std::move(stop)),
      census(census) {}

std::shared_ptr<supervisor::ClientConnection> clientConnFactory::NewClientConnection(
    const std::string& serviceIdentifier, const std::optional<https::Cookie>& cookie) {
  return newConnection(serviceIdentifier, cookie, stop);
}

std::shared_ptr<clientConn> clientConnFactory::newConnection(const std::string& serviceIdentifier,
                                                             const std::optional<https::Cookie>& cookie,
                                                             ServiceStop stop) const {
  // Cookies here are name and value only, so a copy is the fresh record the connection needs.
  return std::make_shared<clientConn>(serviceIdentifier, cookie, clientParams, clients, certificates, std::move(stop),
                                      census);
}

}  // namespace icapd
