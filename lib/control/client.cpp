#include "control/client.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/task_failure.hpp"
#include "https/tls_config.hpp"
#include "control/ws_dialer.hpp"
#include "ipfilter/ipfilter.hpp"
#include "logging/logging.hpp"
#include "pki/x509.hpp"
#include "transport/duration_text.hpp"
#include "transport/strand_tools.hpp"

namespace control {
namespace asio = boost::asio;
using boost::system::error_code;
using transport::asTuple;

namespace {

// Longest registration reply accepted; the platform's replies are far smaller.
constexpr size_t kMaxRegistrationReply = 16384;

void logFailedMessage(std::string_view cause) {
  logging::Errorf("Connection[control]: failed to handle server message: {}", cause);
}

std::string getSessionCookieHeader(const https::Cookie& cookie) { return https::cookieText(cookie); }

// Decodes a message read while running. A failure, or another protocol version, is only
// logged: the handler still gets whatever was decoded.
template <class Record>
Record decodeMessage(const std::string& payload, std::string_view what) {
  Record record;
  if (auto decoded = wire::Unmarshal(payload, record); !decoded)
    logging::Errorf("Connection[control]: failed to decode {} message: {}", what, decoded.error());
  if (record.Version != PROTOCOL_VERSION)
    logging::Errorf("Connection[control]: failed to decode {} message: unsupported protocol version {}", what,
                    record.Version);
  return record;
}

// Wipes a control message's payload when the scope that handles it ends.
struct PayloadWipe {
  std::string& payload;
  ~PayloadWipe() { secret::wipe(payload); }
};

}  // namespace

std::string RequestID(int64_t counter) { return fmt::format("{:08x}", counter); }

// One ResolveSession call waiting for its answer. The reply handler, the time limit, a
// failed send and the end of the connection all offer an answer; the channel holds one,
// so the first offer wins and nobody who answers ever waits for the requester.
struct Client::clientRequest {
  struct Answer {
    secret::Bytes password;
    std::optional<common::Error> error;  // set when the call fails
  };

  clientRequest(std::string id, const asio::any_io_executor& executor) : ID(std::move(id)), answers(executor, 1) {}

  void Deliver(Answer answer) { answers.try_send(error_code{}, std::move(answer)); }

  const std::string ID;
  asio::experimental::concurrent_channel<void(error_code, Answer)> answers;
};

Client::Client(Token, ClientParameters params, supervisor::ExtenderTransport trans)
    : params(std::move(params)), trans(std::move(trans)) {
  if (this->params.Cookie) cookie = https::Cookie{this->params.Cookie->Name, this->params.Cookie->Value};
}

std::error_code resolveTimedOut() {
  static const common::ErrorKinds kinds("resolve");
  return {1, kinds};
}

// ---- Connecting and registering ---------------------------------------------------------

asio::awaitable<common::Result<std::shared_ptr<Client>>> Client::NewClient(ClientParameters params) {
  auto roots = pki::ParseCertificatesPEM(params.TrustAnchorCertificate);
  if (roots.empty()) co_return common::fail("Failed to parse Olvane trust anchor certificate");
  if (!params.TargetBlacklist.empty()) {
    if (auto blocked = ipfilter::ParseTargetBlacklist(params.TargetBlacklist); !blocked) co_return blocked.error();
  }
  if (params.CredCache == nullptr) co_return common::fail("Failed to create control client: no credential cache");

  auto tls = https::TLSConfigWithRoots(roots, params.TLSInsecure);
  if (!tls) co_return tls.error();
  DialSettings dial;
  dial.TLS = tls->Context;
  dial.VerifyServer = !params.TLSInsecure;

  logging::Debugf("Connection[control]: Connecting to {}", params.BaseURL);
  if (params.Cookie) dial.Headers.push_back({"Cookie", getSessionCookieHeader(*params.Cookie)});
  auto dialed = co_await DialWebSocket(params.BaseURL, std::move(dial));
  if (!dialed) co_return dialed.error();

  auto transport = supervisor::ExtenderTransport(transport::WsTransport::New(std::move(dialed->Stream)));
  // Not make_shared: sessions hold weak pointers to their announcer, and those would keep a
  // make_shared block, connection and all, alive after the connection ended.
  auto client = std::shared_ptr<Client>(new Client(Token{}, std::move(params), std::move(transport)));
  client->updateSessionCookie(dialed->Cookies);

  logging::Infof("Connection[control]: Authenticating..");
  auto registered = co_await client->sendRegistration();
  if (registered) registered = co_await client->receiveRegistrationReply();
  if (!registered) {
    (void)client->Close();
    co_return registered.error();
  }

  client->trans.SetKeepalive(client->params.WsKeepAliveInterval);
  logging::Debugf("Connected to service {} at {}", client->params.serviceInstance.instance, client->params.BaseURL);
  co_return client;
}

void Client::updateSessionCookie(const std::vector<https::Cookie>& responseCookies) {
  std::lock_guard lock(connM);
  cookie = UpdatedSessionCookie(cookie, responseCookies);
}

asio::awaitable<common::Result<void>> Client::sendRegistration() {
  const RegistrationRequest request{PROTOCOL_VERSION, params.ClientID, params.ClientSecret, params.Protocol,
                                    params.CSR};
  auto payload = wire::MarshalWithCondition(request);
  if (!payload) co_return common::fail("Failed to encode registration request: {}", payload.error());
  if (auto sent = co_await trans.WriteControlMessage(MSG_REGISTER, *payload); !sent)
    co_return common::fail("Failed to send registration request: {}", sent.error());
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<void>> Client::receiveRegistrationReply() {
  // Dropping the connection is the one way to end a pending read.
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer limit(co_await asio::this_coro::executor, params.RegistrationTimeout);
  limit.async_wait([timedOut, transport = trans](error_code ec) {
    if (ec) return;
    *timedOut = true;
    (void)transport.Close();
  });
  auto message = co_await trans.ReadControlMessage();
  limit.cancel();
  if (*timedOut) {
    co_return common::fail("Failed to receive registration reply: no reply within {}",
                           transport::DurationText(params.RegistrationTimeout));
  }
  if (!message) co_return common::fail("Failed to receive registration reply: {}", message.error());

  if (message->code != MSG_REGISTER_REPLY) {
    logging::Debugf("Received unexpected message '{}' while waiting for registration reply",
                    MessageName(message->code));
    co_return common::fail("Received unexpected message while waiting for registration reply");
  }
  if (message->payload.size() > kMaxRegistrationReply) {
    logging::Debugf("Too long reply ({} bytes)", message->payload.size());
    co_return common::fail("Too long registration reply");
  }
  RegistrationReply reply;
  if (auto decoded = wire::Unmarshal(message->payload, reply); !decoded) {
    logging::Debugf("Failed to decode registration reply: {}", decoded.error());
    co_return common::fail("Failed to decode registration reply");
  }
  if (reply.Version != PROTOCOL_VERSION) {
    auto failure = common::fail("Failed to decode registration reply: Unsupported protocol version {}", reply.Version);
    logging::Debugf("{}", failure);
    co_return failure;
  }
  if (!reply.Success) {
    logging::Debugf("Registration failed: {}", reply.Message);
    co_return common::Error{reply.Message};
  }
  if (!reply.Cert.empty()) {
    std::lock_guard lock(connM);
    cert = reply.Cert;
    ca = reply.CA;
  }
  co_return common::Result<void>{};
}

// ---- The read loop and its handlers ------------------------------------------------------

asio::awaitable<void> Client::Run() {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  // No reply can follow the peer's close frame: resolves still waiting fail at once, not
  // only when the closing handshake is over.
  trans.OnPeerClose([weak = weak_from_this()](const common::Error&) {
    if (auto client = weak.lock()) client->failPendingRequests();
  });
  for (;;) {
    try {
      auto message = co_await trans.ReadControlMessage();
      if (!message) {
        if (supervisor::IsUnexpectedExtenderTransportError(message.error()))
          logging::Errorf("Connection[control]: failed to receive server message: {}", message.error());
        break;
      }
      // A resolve reply's password is in the payload: wiped however its handling ends.
      const PayloadWipe wipeAfterwards{message->payload};
      dispatch(executor, message->code, message->payload);
    } catch (const std::exception& e) {
      // A message that cannot be read, decoded or stored (no memory left, say) costs this
      // connection, which is dialled again, and not the process.
      logFailedMessage(e.what());
      break;
    }
  }
  (void)trans.Close();
  failPendingRequests();
}

void Client::spawnReply(const asio::any_io_executor& executor, asio::awaitable<void> reply) {
  asio::co_spawn(executor, std::move(reply), [self = shared_from_this()](std::exception_ptr failure) {
    if (!failure) return;
    logFailedMessage(common::exceptionText(failure));
    (void)self->trans.Close();  // ends Run, which fails what waits and lets the connection be dialled again
  });
}

// A session's announce and close, and a resolve reply and the close of its session, must
// take effect in the order the platform sent them. So each message is applied here, before
// the loop reads the next one, whatever the executor's threads and however a spawned task
// is first scheduled; only the replies, which may wait on the connection, are tasks.
void Client::dispatch(const asio::any_io_executor& executor, uint8_t code, const std::string& payload) {
  switch (code) {
    case MSG_WEB_CONNECTION: {
      auto request = decodeMessage<WebConnectionRequest>(payload, "web connection request");
      std::string id = request.ID;
      processWebConnectionRequest(std::move(request));
      spawnReply(executor, replyToWebConnectionRequest(shared_from_this(), std::move(id)));
      break;
    }
    case MSG_WEB_CONNECTION_CLOSE: {
      const auto request = decodeMessage<WebConnectionCloseRequest>(payload, "web connection close request");
      processWebConnectionCloseRequest(request);
      spawnReply(executor, replyToWebConnectionCloseRequest(shared_from_this(), request.ID));
      break;
    }
    case MSG_RESOLVE_SESSION_REPLY:
      processResolveSessionReply(decodeMessage<ResolveSessionReply>(payload, "resolve session reply"));
      break;
    default:
      logging::Errorf("Connection[control]: invalid message from server: {}", static_cast<int>(code));
  }
}

void Client::processWebConnectionRequest(WebConnectionRequest request) {
  logging::Infof("Got web connection request: {}", request.SessionID);
  CredCache& cache = *params.CredCache;
  cache.SetCredentials(request.SessionID, std::move(request.WebServiceObject));
  cache.setAnnouncer(request.SessionID, {weak_from_this(), params.serviceInstance});
}

void Client::processWebConnectionCloseRequest(const WebConnectionCloseRequest& request) {
  logging::Infof("Got web connection close request: &{{{} {} {}}}", request.Version, request.ID, request.SessionID);
  CredCache& cache = *params.CredCache;
  cache.ClearCredentials(request.SessionID);
  cache.forgetAnnouncer(request.SessionID);
}

// A reply that cannot go out means a broken connection, which the read loop notices.
asio::awaitable<void> Client::replyToWebConnectionRequest(std::shared_ptr<Client> self, std::string id) {
  (void)co_await self->sendWebConnectionReply(std::move(id), "");
}

asio::awaitable<void> Client::replyToWebConnectionCloseRequest(std::shared_ptr<Client> self, std::string id) {
  (void)co_await self->sendWebConnectionCloseReply(std::move(id), "");
}

asio::awaitable<common::Result<void>> Client::sendWebConnectionReply(std::string id, std::string status) {
  auto payload = wire::MarshalWithCondition(WebConnectionReply{PROTOCOL_VERSION, std::move(id), std::move(status)});
  if (!payload) co_return common::fail("Failed to encode dial reply: {}", payload.error());
  if (auto sent = co_await trans.WriteControlMessage(MSG_WEB_CONNECTION_REPLY, *payload); !sent)
    co_return common::fail("Failed to send dial reply: {}", sent.error());
  co_return common::Result<void>{};
}

asio::awaitable<common::Result<void>> Client::sendWebConnectionCloseReply(std::string id, std::string status) {
  auto payload =
      wire::MarshalWithCondition(WebConnectionCloseReply{PROTOCOL_VERSION, std::move(id), std::move(status)});
  if (!payload) co_return common::fail("Failed to encode web connection close reply: {}", payload.error());
  if (auto sent = co_await trans.WriteControlMessage(MSG_WEB_CONNECTION_CLOSE_REPLY, *payload); !sent)
    co_return common::fail("Failed to send web connection close reply: {}", sent.error());
  co_return common::Result<void>{};
}

// The reply carries the real password: only addresses reach the log, and the password
// moves on in wiped storage without being copied.
void Client::processResolveSessionReply(ResolveSessionReply reply) {
  logging::Debugf("Got resolve session reply");
  auto request = getClientRequest(reply.ID);
  if (!request) {
    logging::Errorf("Received resolve session reply for an unknown request ID {}", reply.ID);
    return;
  }
  auto& resolved = reply.WebServiceObject;
  // The session as the cache holds it when the reply arrives, not as the request saw it:
  // a session closed or announced anew meanwhile no longer vouches for the old placeholder.
  auto [services, found] = params.CredCache->GetCredentials(reply.SessionID);
  logging::Debugf("Creds: {}", services.size());
  logging::Debugf("reply address: {}", resolved.Address);
  secret::Bytes password;
  for (const auto& service : services) {
    logging::Debugf("Address {}", service.Address);
    if (service.Address == resolved.Address && service.RandomKey == resolved.RandomKey) {
      logging::Debugf("Replacing rand id with password");
      password = std::move(resolved.Password);
      break;
    }
  }
  if (password.empty()) {
    request->Deliver({{}, common::fail("Error resolving credentials: {}", "No credentials found for session")});
  } else {
    request->Deliver({std::move(password), std::nullopt});
  }
}

// ---- Resolving a session's password ------------------------------------------------------

asio::awaitable<common::Result<secret::Bytes>> Client::ResolveSession(std::string sessionID, std::string randomKey) {
  auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  auto created = newClientRequest(executor);
  if (!created) co_return created.error();
  std::shared_ptr<clientRequest> request = std::move(*created);
  // Withdrawn on every way out, so that a late reply finds nobody waiting.
  struct Withdrawal {
    Client* client;
    std::string id;
    ~Withdrawal() { client->removeClientRequest(id); }
  } withdrawal{this, request->ID};

  auto payload = wire::MarshalWithCondition(
      ResolveSessionRequest{PROTOCOL_VERSION, request->ID, std::move(sessionID), std::move(randomKey)});
  if (!payload) co_return common::fail("Failed to encode resolve session request: {}", payload.error());

  // The send runs on its own so that the time limit also covers a write that cannot
  // proceed (a peer that stopped reading).
  asio::co_spawn(executor, sendResolveRequest(self, request, std::move(*payload)), [request](std::exception_ptr failure) {
    // Only this request is lost: it fails like a send that did not go out.
    if (failure)
      request->Deliver({{}, common::fail("Failed to send resolve session request: {}", common::exceptionText(failure))});
  });
  asio::steady_timer limit(executor, params.ResolveTimeout);
  limit.async_wait([request, timeout = params.ResolveTimeout](error_code ec) {
    if (ec) return;
    common::Error late = common::fail("Error resolving credentials: no reply within {}", transport::DurationText(timeout));
    late.kind = resolveTimedOut();
    request->Deliver({{}, std::move(late)});
  });
  auto [ec, answer] = co_await request->answers.async_receive(asTuple);
  limit.cancel();
  if (ec) co_return common::fail("Error resolving credentials: {}", ec.message());
  if (answer.error) co_return *answer.error;
  logging::Debugf("Resolved session credentials");
  co_return std::move(answer.password);
}

asio::awaitable<void> Client::sendResolveRequest(std::shared_ptr<Client> self, std::shared_ptr<clientRequest> request,
                                                 std::string payload) {
  if (auto sent = co_await self->trans.WriteControlMessage(MSG_RESOLVE_SESSION, payload); !sent)
    request->Deliver({{}, common::fail("Failed to send resolve session request: {}", sent.error())});
}

common::Result<std::shared_ptr<Client::clientRequest>> Client::newClientRequest(const asio::any_io_executor& executor) {
  std::lock_guard lock(connM);
  // Once the read loop has ended no reply can come.
  if (ended) return common::fail("Error resolving credentials: {}", "connection to the service closed");
  auto request = std::make_shared<clientRequest>(RequestID(nextRequestID), executor);
  ++nextRequestID;
  requests.emplace(request->ID, request);
  return request;
}

std::shared_ptr<Client::clientRequest> Client::getClientRequest(const std::string& id) const {
  std::lock_guard lock(connM);
  auto found = requests.find(id);
  return found == requests.end() ? nullptr : found->second;
}

void Client::removeClientRequest(const std::string& id) {
  std::lock_guard lock(connM);
  requests.erase(id);
}

void Client::failPendingRequests() {
  std::vector<std::shared_ptr<clientRequest>> waiting;
  {
    std::lock_guard lock(connM);
    ended = true;
    for (const auto& [id, request] : requests) waiting.push_back(request);
  }
  for (const auto& request : waiting)
    request->Deliver({{}, common::fail("Error resolving credentials: {}", "connection to the service closed")});
}

// ---- Accessors ------------------------------------------------------------------------------

common::Result<void> Client::Close() { return trans.Close(); }

ServiceInstance Client::serviceInstance() const { return params.serviceInstance; }

std::pair<std::string, std::string> Client::GetICAPIMCertificate() const {
  std::lock_guard lock(connM);
  return {cert, ca};
}

std::optional<https::Cookie> Client::GetSessionCookie() const {
  std::lock_guard lock(connM);
  return cookie;
}

void Client::SetSessionCookie(std::optional<https::Cookie> newCookie) {
  std::lock_guard lock(connM);
  cookie = std::move(newCookie);
}

}  // namespace control
