#pragma once
// The simulated platform's state: its instances (each with an app id, a balancer cookie,
// the sessions each of its services announced and the ways it is told to misbehave), the control
// connections that reached them, the PKI, and what was seen on the wire, for tests to
// inspect. Everything here runs on the simulator's one io_context thread, so it holds no
// locks.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/web_service_object.hpp"
#include "options.hpp"
#include "pki.hpp"

namespace sim {

class ControlConnection;

enum class ResolveMode { answer, silent, wrongKey, emptyPassword };
enum class RegistrationMode { accept, reject, silent };
enum class StatusMode { ok, error, garbage };

// How one instance (mis)behaves; changed by the admin interface.
struct Behaviour {
  ResolveMode resolve = ResolveMode::answer;
  std::chrono::milliseconds resolveDelay{0};
  bool ignorePings = false;
  RegistrationMode registration = RegistrationMode::accept;
  std::string registrationMessage = "Registration refused";
  bool rejectHandshake = false;
  std::string handshakeSetCookie;  // "name=value" added to every WebSocket handshake answer
  StatusMode status = StatusMode::ok;
};

// A service's sessions: the web services announced for each session id.
using Sessions = std::map<std::string, std::vector<model::WebServiceObject>>;

struct Instance {
  std::string appId;
  std::string cookieValue;  // empty: the balancer sets no cookie for this instance
  Behaviour behaviour;
  // By service, the control endpoint path ("/rdp-proxy"): as on the platform, a service
  // knows only the sessions announced over its own connections, so a daemon that asks the
  // other service for a password gets "unknown session".
  std::map<std::string, Sessions> sessions;
};

// How the CA list and CRLs are served; changed by the admin interface.
struct TrustBehaviour {
  std::string caList = "ok";  // ok, empty, missing_certificate, error, decoy
  std::string crl = "ok";     // ok, missing, bad_signature, garbage
  IssueOptions issue;         // applied to certificates issued for CSRs
};

// A web connection (close) request waiting for the daemon's reply.
struct PendingAck {
  explicit PendingAck(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::optional<std::string> status;
};

struct Ports {
  std::uint16_t admin = 0, control = 0, https = 0, http = 0;
};

class Platform {
 public:
  Platform(boost::asio::io_context& io, Options options, Authority authority, KeyPtr decoyKey, CertPtr decoyCa);

  boost::asio::io_context& io() { return io_; }
  const Options& options() const { return options_; }
  const Authority& authority() const { return authority_; }
  Authority& authority() { return authority_; }
  const EVP_PKEY* decoyKey() const { return decoyKey_.get(); }
  const X509* decoyCa() const { return decoyCa_.get(); }
  TrustBehaviour& trust() { return trust_; }
  Ports& ports() { return ports_; }
  std::string httpsBase() const;  // https://127.0.0.1:<https port>
  std::string httpBase() const;

  // ---- Instances and the balancer
  std::vector<Instance>& instances() { return instances_; }
  Instance* findInstance(const std::string& appId);
  // The instance a request reaches: the one its balancer cookie names, or the next one in
  // turn for the service the target's first path segment names (each service has its own
  // turn, so requests for two services that alternate still reach every instance);
  // `setCookie` is then filled when pinning is on.
  Instance& pick(const std::string& target, const std::string& cookieHeader, std::string& setCookie);
  common::Result<void> addInstance(const std::string& appId);
  common::Result<void> removeInstance(const std::string& appId);
  // Drops the instance's connections; a new app id makes it answer as another instance.
  common::Result<void> restartInstance(const std::string& appId, const std::string& newAppId, bool clearSessions);

  // ---- Control connections
  int nextConnectionId() { return ++lastConnectionId_; }
  void attach(const std::shared_ptr<ControlConnection>& connection);
  void detach(int id);
  // Registered connections of an instance, newest first; `endpoint` empty means any.
  std::vector<std::shared_ptr<ControlConnection>> connectionsOf(const std::string& appId,
                                                                const std::string& endpoint) const;
  std::vector<std::shared_ptr<ControlConnection>> allConnections() const;
  // Holds a connection's socket open, unread, until the simulator ends.
  void keepOpen(boost::asio::ip::tcp::socket socket) { silenced_.push_back(std::move(socket)); }

  // ---- Announcement acknowledgements
  std::string nextRequestId() { return "sim-" + std::to_string(++lastRequestId_); }
  std::shared_ptr<PendingAck> expectAck(const std::string& id);
  void ack(const std::string& id, const std::string& status);
  void forgetAck(const std::string& id) { acks_.erase(id); }

  // ---- Records for the state document (bounded, oldest dropped first)
  void record(const char* list, boost::json::object entry);
  boost::json::object state() const;

 private:
  boost::asio::io_context& io_;
  Options options_;
  Authority authority_;
  KeyPtr decoyKey_;
  CertPtr decoyCa_;
  TrustBehaviour trust_;
  Ports ports_;
  std::vector<Instance> instances_;
  std::map<std::string, size_t> nextPick_;  // per service path
  int lastConnectionId_ = 0;
  std::map<int, std::weak_ptr<ControlConnection>> connections_;
  std::vector<boost::asio::ip::tcp::socket> silenced_;
  long lastRequestId_ = 0;
  std::map<std::string, std::shared_ptr<PendingAck>> acks_;
  std::map<std::string, std::deque<boost::json::object>> records_;
};

}  // namespace sim
