#pragma once
// The daemon's end of one control connection to one platform service instance: dials and
// registers (NewClient), then reads the platform's messages until the connection ends
// (Run), storing announced sessions in the shared credential cache and handing each
// resolve reply to the ResolveSession call that waits for it.
//
// A Client lives for one connection and is not reused; whoever runs it makes a new one
// for the next attempt. Sessions it stored stay in the cache after it ends.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "supervisor/transport.hpp"
#include "control/cookie.hpp"
#include "control/cred_cache.hpp"
#include "control/protocol.hpp"
#include "control/session_resolver.hpp"

namespace control {

struct ClientParameters {
  std::string BaseURL;                 // wss URL of the instance service, dialled unchanged
  std::string TrustAnchorCertificate;  // PEM: the only roots trusted for the TLS handshake
  bool TLSInsecure = false;            // no server verification: no chain and no host name check
  std::chrono::nanoseconds WsKeepAliveInterval{0};  // zero: no keepalive
  std::string ClientID;
  std::string ClientSecret;  // sent in the registration, never logged
  std::string Protocol;
  std::string CSR;              // PEM certificate request sent in the registration, or empty
  std::string TargetBlacklist;  // comma-separated addresses and CIDR blocks; only validated
  std::optional<https::Cookie> Cookie;  // load-balancer cookie presented in the handshake
  ServiceInstance serviceInstance;     // recorded, with the client, for every session it announces
  control::CredCache* CredCache = nullptr;  // the process-wide cache; must outlive the client

  // How long a ResolveSession call waits for the platform's answer before it fails. A login
  // request is held while it waits, so it must not wait for ever.
  std::chrono::nanoseconds ResolveTimeout = std::chrono::seconds(10);
  // How long NewClient waits for the registration reply; keepalive starts only after it, so
  // without a limit a silent service would hold the connection attempt for ever.
  std::chrono::nanoseconds RegistrationTimeout = std::chrono::seconds(30);
};

class Client final : public SessionResolver, public std::enable_shared_from_this<Client> {
  struct Token {};
  struct clientRequest;

 public:
  // Dials BaseURL over TLS, registers and starts the keepalive. On failure no connection
  // is left open. The client's tasks run on the caller's executor.
  static boost::asio::awaitable<common::Result<std::shared_ptr<Client>>> NewClient(ClientParameters params);

  Client(Token, ClientParameters params, supervisor::ExtenderTransport trans);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Reads and handles the platform's messages until the connection ends, then closes the
  // transport and fails every ResolveSession still waiting. Each message's effect on the
  // credential cache and on waiting resolves is applied by the read loop itself, before it
  // reads the next message; only the replies to the platform go out in tasks of their own,
  // on the executor Run is called from. Call once.
  boost::asio::awaitable<void> Run();

  // Closes the transport, which makes Run end.
  common::Result<void> Close();

  // Asks the platform for the password behind `randomKey` in the session. Fails when the
  // platform finds none, gives no answer within ResolveTimeout, or the connection ends.
  boost::asio::awaitable<common::Result<secret::Bytes>> ResolveSession(std::string sessionID,
                                                                      std::string randomKey) override;

  ServiceInstance serviceInstance() const override;
  // The certificate and CA text a registration returned; both empty when none did.
  std::pair<std::string, std::string> GetICAPIMCertificate() const;
  std::optional<https::Cookie> GetSessionCookie() const;
  void SetSessionCookie(std::optional<https::Cookie> cookie);

 private:
  boost::asio::awaitable<common::Result<void>> sendRegistration();
  boost::asio::awaitable<common::Result<void>> receiveRegistrationReply();
  void updateSessionCookie(const std::vector<https::Cookie>& responseCookies);

  void dispatch(const boost::asio::any_io_executor& executor, uint8_t code, const std::string& payload);
  // Runs a reply as a task of its own; one that throws ends the connection.
  void spawnReply(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> reply);
  // The message handlers proper: they run in the read loop, in arrival order.
  void processWebConnectionRequest(WebConnectionRequest request);
  void processWebConnectionCloseRequest(const WebConnectionCloseRequest& request);
  void processResolveSessionReply(ResolveSessionReply reply);
  static boost::asio::awaitable<void> replyToWebConnectionRequest(std::shared_ptr<Client> self, std::string id);
  static boost::asio::awaitable<void> replyToWebConnectionCloseRequest(std::shared_ptr<Client> self, std::string id);
  boost::asio::awaitable<common::Result<void>> sendWebConnectionReply(std::string id, std::string status);
  boost::asio::awaitable<common::Result<void>> sendWebConnectionCloseReply(std::string id, std::string status);
  static boost::asio::awaitable<void> sendResolveRequest(std::shared_ptr<Client> self,
                                                         std::shared_ptr<clientRequest> request, std::string payload);

  common::Result<std::shared_ptr<clientRequest>> newClientRequest(const boost::asio::any_io_executor& executor);
  std::shared_ptr<clientRequest> getClientRequest(const std::string& id) const;
  void removeClientRequest(const std::string& id);
  void failPendingRequests();

  const ClientParameters params;
  const supervisor::ExtenderTransport trans;

  mutable std::mutex connM;  // guards everything below; never held across a co_await
  std::string cert;
  std::string ca;
  std::optional<https::Cookie> cookie;
  int64_t nextRequestID = 1;
  std::map<std::string, std::shared_ptr<clientRequest>> requests;
  bool ended = false;  // Run has finished: new resolves fail at once
};

// "%08x" of the request counter: at least eight lower-case hexadecimal digits.
std::string RequestID(int64_t counter);

}  // namespace control
