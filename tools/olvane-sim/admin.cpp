/*
 * Serves the simulator's command interface: JSON over HTTP, through which a test inspects the
 * simulated platform and makes it act or fail in chosen ways. ServeAdmin reads requests from one
 * connection in a loop and hands each to Admin::route, which picks a command by method and path
 * and returns a status with a JSON body. Admin keeps no state of its own; the commands read and
 * change the Platform, which connections share and which must outlive them. Commands that send a
 * message to the daemon suspend until it is acknowledged or a time limit passes, while the others
 * answer at once.
 */
#include "admin.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/pem.h>

#include <algorithm>
#include <cctype>

#include "control_connection.hpp"
#include "documents.hpp"
#include "control/protocol.hpp"
#include "platformlog/platformlog.hpp"
#include "transport/strand_tools.hpp"
#include "wire.hpp"

namespace sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

using transport::asTuple;

namespace {

struct Reply {
  http::status status = http::status::ok;
  json::value body;
};

Reply ok(json::value body = json::object{}) { return {http::status::ok, std::move(body)}; }
Reply failure(http::status status, std::string message) {
  return {status, json::object{{"error", std::move(message)}}};
}

// The fallback covers a missing key and a value that is not a string. An empty string that is
// present comes back empty, which lets some commands clear a setting with "".
std::string text(const json::object& o, std::string_view key, std::string fallback = {}) {
  const json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : fallback;
}

// Only JSON integers count: 5.0 or "5" gives the fallback.
std::int64_t number(const json::object& o, std::string_view key, std::int64_t fallback) {
  const json::value* v = o.if_contains(key);
  if (v && v->is_int64()) return v->get_int64();
  if (v && v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  return fallback;
}

// True only for a literal true; 1 or "true" counts as false, like a missing key.
bool flag(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

// "a" from "/sessions/a?instance=x", with the query split off into `query`.
std::string lastSegment(std::string_view target, std::string_view prefix, std::string& query) {
  // The target must start with the prefix, which callers test first. `query` is left untouched
  // when there is no question mark.
  std::string_view rest = target.substr(prefix.size());
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  return std::string(rest);
}

// Returns the first match, and an empty string both for a missing name and for an empty value. In
// "instance=x&endpoint=y" the first pair ends at 10 and the search goes on at 11.
std::string queryValue(const std::string& query, const std::string& name) {
  size_t pos = 0;
  while (pos < query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + pos, end - pos);
    // The "=" is part of the comparison, so that a name does not match a longer one that begins
    // with it.
    if (pair.substr(0, name.size() + 1) == name + "=") return std::string(pair.substr(name.size() + 1));
    pos = end + 1;
  }
  return {};
}

class Admin {
 public:
  explicit Admin(Platform& platform) : platform_(platform) {}

  asio::awaitable<Reply> route(const http::request<http::string_body>& request) {
    const std::string_view target = request.target();
    const http::verb method = request.method();
    // Lives in this coroutine's frame, so the references handed to the commands stay valid while
    // they are suspended. Without a request body it stays an empty object and fields take their
    // fallbacks.
    json::object body;
    if (!request.body().empty()) {
      boost::system::error_code ec;
      json::value parsed = json::parse(request.body(), ec);
      // The body is parsed before the path is looked at, so malformed JSON gets a 400 even on an
      // unknown path.
      if (ec || !parsed.is_object()) co_return failure(http::status::bad_request, "body is not a JSON object");
      body = std::move(parsed.as_object());
    }
    std::string query;
    if (method == http::verb::get && target == "/state") co_return ok(state());
    if (method == http::verb::post && target == "/sessions") co_return co_await announce(body);
    if (method == http::verb::delete_ && target.starts_with("/sessions/")) {
      std::string id = lastSegment(target, "/sessions/", query);
      // The temporaries passed by reference live until the co_await finishes, so closeSession can
      // still use them after it has been suspended.
      co_return co_await closeSession(id, queryValue(query, "instance"), queryValue(query, "endpoint"));
    }
    if (method == http::verb::post && target == "/misbehave") co_return misbehave(body);
    if (method == http::verb::post && target == "/trust") co_return trust(body);
    if (method == http::verb::post && target == "/revoke") co_return revoke(body);
    if (method == http::verb::post && target == "/issue") co_return issue(body);
    if (method == http::verb::post && target == "/instances") co_return result(platform_.addInstance(text(body, "app_id")));
    if (method == http::verb::delete_ && target.starts_with("/instances/"))
      co_return result(platform_.removeInstance(lastSegment(target, "/instances/", query)));
    if (method == http::verb::post && target.starts_with("/instances/") && target.ends_with("/restart")) {
      // 11 is the length of "/instances/" and 8 that of "/restart". For "/instances/a1/restart",
      // 21 characters long, 21 - 11 - 8 leaves 2, the "a1".
      std::string id(target.substr(11, target.size() - 11 - 8));
      co_return result(platform_.restartInstance(id, text(body, "app_id"), flag(body, "clear_sessions")));
    }
    // A known path with the wrong method ends here too, as a 404.
    co_return failure(http::status::not_found, "no such command");
  }

 private:
  // A command the platform turns down is answered with 409 and the platform's own message.
  static Reply result(const common::Result<void>& r) {
    return r ? ok() : failure(http::status::conflict, r.error().message);
  }

  json::object state() {
    json::object s = platform_.state();
    const Ports& p = platform_.ports();
    s["ports"] = json::object{{"admin", p.admin}, {"control", p.control}, {"https", p.https}, {"http", p.http}};
    return s;
  }

  // Without an "instance" field the first instance is taken, so the list must not be empty; an
  // unknown name gives null, which announce answers with 404.
  Instance* chooseInstance(const json::object& body) {
    std::string appId = text(body, "instance");
    return appId.empty() ? &platform_.instances().front() : platform_.findInstance(appId);
  }

  // The instance's newest registered connection at the endpoint (any endpoint when empty),
  // or null.
  std::shared_ptr<ControlConnection> newestConnection(const Instance& instance, const std::string& endpoint) {
    // Taking the front as the newest relies on connectionsOf listing the newest connection first.
    auto connections = platform_.connectionsOf(instance.appId, endpoint);
    return connections.empty() ? nullptr : connections.front();
  }

  static Reply noConnection(const Instance& instance) {
    return failure(http::status::conflict, "no registered connection to " + instance.appId);
  }

  // Sends a framed request on the connection and waits for the daemon's reply with the
  // same ID.
  asio::awaitable<Reply> deliver(const std::shared_ptr<ControlConnection>& connection, const std::string& id,
                                 common::Result<std::string> frame, std::chrono::milliseconds wait) {
    // The frame arrives as a result so that an encoding failure from either caller is answered in
    // one place, before anything is registered or sent.
    if (!frame) co_return failure(http::status::internal_server_error, frame.error().message);
    // Registered before the send, so that a quick reply already finds its entry.
    auto pending = platform_.expectAck(id);
    connection->send(std::move(*frame));
    json::object reply{{"id", id}, {"connection", connection->info().id}};
    // A wait of zero or less means send and do not wait: the entry is dropped again and the answer
    // is 202 with "acked" false.
    if (wait.count() <= 0) {
      platform_.forgetAck(id);
      reply["acked"] = false;
      co_return Reply{http::status::accepted, std::move(reply)};
    }
    pending->timer.expires_after(wait);
    // How the wait ended is ignored; whether a status was stored decides if the reply came. With
    // asTuple a cancelled timer does not throw.
    co_await pending->timer.async_wait(asTuple);
    // Removed on both outcomes, so no entry is left behind for this ID. The status is read
    // afterwards through `pending`, which therefore has to keep the entry alive.
    platform_.forgetAck(id);
    reply["acked"] = pending->status.has_value();
    if (pending->status) reply["status"] = *pending->status;
    // A reply with any status counts as acknowledged and gives 200, with the daemon's status in
    // the body; silence until the limit gives 504.
    co_return Reply{pending->status ? http::status::ok : http::status::gateway_timeout, std::move(reply)};
  }

  asio::awaitable<Reply> announce(const json::object& body) {
    Instance* instance = chooseInstance(body);
    if (!instance) co_return failure(http::status::not_found, "no such instance");
    control::WebConnectionRequest request;
    request.Version = control::PROTOCOL_VERSION;
    request.ID = platform_.nextRequestId();
    request.SessionID = text(body, "session_id");
    if (request.SessionID.empty()) co_return failure(http::status::bad_request, "session_id is required");
    // A missing "services" field, or one that is not a list, announces the session with no
    // services.
    if (const json::value* services = body.if_contains("services"); services && services->is_array()) {
      for (const auto& item : services->get_array()) {
        auto service = WebServiceFromJson(item);
        if (!service) co_return failure(http::status::bad_request, service.error().message);
        // A service may name its own session; otherwise it takes the announced one.
        if (service->SessionID.empty()) service->SessionID = request.SessionID;
        request.WebServiceObject.push_back(std::move(*service));
      }
    }
    auto connection = newestConnection(*instance, text(body, "endpoint"));
    // Checked before the session is stored, so an announcement that cannot be sent leaves no
    // session behind.
    if (!connection) co_return noConnection(*instance);
    // The service whose connection announces the session is the one that knows it.
    instance->sessions[connection->info().endpoint][request.SessionID] = request.WebServiceObject;
    // Real passwords travel only in resolve replies: a daemon that took one from an
    // announcement would pass no login with it.
    for (auto& service : request.WebServiceObject) service.Password.clear();
    // The passwords were cleared in the request after the session took its copy, so the stored one
    // still has them. "wait_ms" defaults to 5000; 0 returns without waiting for the daemon.
    co_return co_await deliver(connection, request.ID, EncodeMessage(control::MSG_WEB_CONNECTION, request),
                               std::chrono::milliseconds(number(body, "wait_ms", 5000)));
  }

  asio::awaitable<Reply> closeSession(const std::string& sessionId, const std::string& appId,
                                      const std::string& endpoint) {
    Instance* instance = appId.empty() ? &platform_.instances().front() : platform_.findInstance(appId);
    if (!instance) co_return failure(http::status::not_found, "no such instance");
    // Forgotten at the named service, or at every service of the instance.
    for (auto& [service, known] : instance->sessions)
      if (endpoint.empty() || service == endpoint) known.erase(sessionId);
    // The session is already forgotten at this point, so it stays forgotten even when no
    // connection is there to carry the close and the answer is 409.
    auto connection = newestConnection(*instance, endpoint);
    if (!connection) co_return noConnection(*instance);
    control::WebConnectionCloseRequest request{control::PROTOCOL_VERSION, platform_.nextRequestId(), sessionId};
    co_return co_await deliver(connection, request.ID, EncodeMessage(control::MSG_WEB_CONNECTION_CLOSE, request),
                               std::chrono::seconds(5));
  }

  Reply misbehave(const json::object& body) {
    std::vector<Instance*> targets;
    std::string appId = text(body, "instance");
    // No "instance" field means every instance here, unlike the commands that send to a single one
    // and take the first.
    if (appId.empty()) {
      for (auto& instance : platform_.instances()) targets.push_back(&instance);
    } else if (Instance* instance = platform_.findInstance(appId)) {
      targets.push_back(instance);
    } else {
      return failure(http::status::not_found, "no such instance");
    }
    for (Instance* instance : targets) {
      Behaviour& b = instance->behaviour;
      // Applied before the other fields, so one body can start from the defaults and change a few:
      // {"reset": true, "pings": "ignore"} leaves ignored pings as the one deviation.
      if (flag(body, "reset")) b = Behaviour{};
      if (auto mode = text(body, "resolve"); !mode.empty()) {
        if (mode == "answer") b.resolve = ResolveMode::answer;
        else if (mode == "silent") b.resolve = ResolveMode::silent;
        else if (mode == "wrong_key") b.resolve = ResolveMode::wrongKey;
        else if (mode == "empty_password") b.resolve = ResolveMode::emptyPassword;
        else return failure(http::status::bad_request, "resolve: answer, silent, wrong_key or empty_password");
      }
      // The current delay is the fallback, so a body without this field leaves it unchanged.
      b.resolveDelay = std::chrono::milliseconds(number(body, "resolve_delay_ms", b.resolveDelay.count()));
      // Any text other than "ignore" turns the answering of pings back on; "handshake" below works
      // the same way with "reject".
      if (auto mode = text(body, "pings"); !mode.empty()) b.ignorePings = mode == "ignore";
      if (auto mode = text(body, "registration"); !mode.empty()) {
        if (mode == "accept") b.registration = RegistrationMode::accept;
        else if (mode == "reject") b.registration = RegistrationMode::reject;
        else if (mode == "silent") b.registration = RegistrationMode::silent;
        else return failure(http::status::bad_request, "registration: accept, reject or silent");
      }
      b.registrationMessage = text(body, "registration_message", b.registrationMessage);
      if (auto mode = text(body, "handshake"); !mode.empty()) b.rejectHandshake = mode == "reject";
      b.handshakeSetCookie = text(body, "handshake_set_cookie", b.handshakeSetCookie);
      // Looked up directly so that an empty cookie can be set. It belongs to the instance and not
      // to its behaviour, so "reset" does not touch it.
      if (const json::value* cookie = body.if_contains("balancer_cookie"); cookie && cookie->is_string())
        instance->cookieValue = std::string(cookie->get_string());
      if (auto mode = text(body, "status"); !mode.empty()) {
        if (mode == "ok") b.status = StatusMode::ok;
        else if (mode == "error") b.status = StatusMode::error;
        else if (mode == "garbage") b.status = StatusMode::garbage;
        else return failure(http::status::bad_request, "status: ok, error or garbage");
      }
    }
    // One-shot actions on the current connections of the chosen instances.
    const auto closeCode = number(body, "close_code", 0);
    // The ending matters only together with a positive "close_code"; an orderly handshake is the
    // default.
    CloseEnding ending = CloseEnding::handshake;
    if (auto then = text(body, "close_then"); then == "silence") ending = CloseEnding::silence;
    else if (then == "reset") ending = CloseEnding::reset;
    else if (!then.empty() && then != "handshake")
      return failure(http::status::bad_request, "close_then: handshake, silence or reset");
    int affected = 0;
    for (auto& connection : platform_.allConnections()) {
      // Connections are matched to the chosen instances by application ID, so those of other
      // instances are left alone.
      bool chosen = std::any_of(targets.begin(), targets.end(),
                                [&](Instance* i) { return i->appId == connection->info().appId; });
      if (!chosen) continue;
      // "drop" wins over "close_code" when a body has both, and a connection is counted once.
      if (flag(body, "drop")) {
        connection->drop();
        ++affected;
      } else if (closeCode > 0) {
        connection->closeWith(static_cast<std::uint16_t>(closeCode), text(body, "close_reason"), ending);
        ++affected;
      }
    }
    // Counts connections dropped or closed, so a body that only changes modes reports 0.
    return ok(json::object{{"affected_connections", affected}});
  }

  // "@http" and "@https" stand for this simulator's own distribution points.
  std::string expandDistributionPoint(const std::string& url) {
    // The flag passed to CrlPath selects the PEM form of the list; of these names only
    // "@https-pem" asks for it.
    if (url == "@https") return platform_.httpsBase() + CrlPath(platform_.options().caId, false);
    if (url == "@https-pem") return platform_.httpsBase() + CrlPath(platform_.options().caId, true);
    if (url == "@http") return platform_.httpBase() + CrlPath(platform_.options().caId, false);
    // An http URL on the TLS port: the plain fetch fails, the retry over https succeeds.
    if (url == "@http-retry")
      return fmt::format("http://127.0.0.1:{}{}", platform_.ports().https, CrlPath(platform_.options().caId, false));
    return url;
  }

  // Works on its own copy of the options, so a body that fails halfway changes nothing on the
  // platform. trust stores the result, while issue uses it for one certificate.
  common::Result<IssueOptions> issueOptions(const json::object& body, IssueOptions options) {
    if (const json::value* points = body.if_contains("crl_distribution_points")) {
      if (!points->is_array()) return common::fail("crl_distribution_points must be a list");
      // The list given replaces the old one; an empty list leaves certificates without
      // distribution points.
      options.crlDistributionPoints.clear();
      for (const auto& p : points->get_array()) {
        if (!p.is_string()) return common::fail("crl_distribution_points must be a list of texts");
        options.crlDistributionPoints.push_back(expandDistributionPoint(std::string(p.get_string())));
      }
    }
    if (const json::value* validity = body.if_contains("validity")) {
      // A value that is not a string becomes empty and is refused by the last branch.
      std::string mode = validity->is_string() ? std::string(validity->get_string()) : "";
      using std::chrono::hours;
      // "valid" returns to the default dates but keeps the distribution points. "expired" starts
      // 48 hours back and lasts 24, so it ended a day ago; "not_yet_valid" starts a day ahead.
      if (mode == "valid") options = IssueOptions{options.crlDistributionPoints};
      else if (mode == "expired") options.notBeforeOffset = hours(-48), options.lifetime = hours(24);
      else if (mode == "not_yet_valid") options.notBeforeOffset = hours(24), options.lifetime = hours(48);
      else return common::fail("validity: valid, expired or not_yet_valid");
    }
    return options;
  }

  Reply trust(const json::object& body) {
    TrustBehaviour& t = platform_.trust();
    auto options = issueOptions(body, t.issue);
    if (!options) return failure(http::status::bad_request, options.error().message);
    t.issue = std::move(*options);
    // Absent fields keep their values and the reply shows the settings now in force, so an empty
    // body just reads them, with the "@" names already expanded.
    t.caList = text(body, "ca_list", t.caList);
    t.crl = text(body, "crl", t.crl);
    json::array points;
    for (const auto& p : t.issue.crlDistributionPoints) points.push_back(json::string(p));
    return ok(json::object{{"ca_list", t.caList}, {"crl", t.crl}, {"crl_distribution_points", std::move(points)}});
  }

  Reply revoke(const json::object& body) {
    std::string serial = text(body, "serial");
    // A certificate takes precedence over "serial": its own number replaces the one given.
    if (std::string pem = text(body, "cert"); !pem.empty()) {
      auto* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      CertPtr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
      // The BIO only borrows pem's buffer and is freed before the result is tested, so neither
      // outcome leaks it.
      BIO_free(bio);
      if (!cert) return failure(http::status::bad_request, "cert is not a PEM certificate");
      serial = CertificateSerialHex(cert.get());
    }
    if (serial.empty()) return failure(http::status::bad_request, "serial or cert is required");
    // Brings a serial typed in lower case to one form, "0a1f" to "0A1F". The cast to unsigned char
    // is needed because toupper is undefined for negative values.
    for (auto& c : serial) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    platform_.authority().Revoke(serial);
    return ok(json::object{{"serial", serial}});
  }

  Reply issue(const json::object& body) {
    // Starts from the options set by trust; overrides in this body apply to this certificate alone
    // and are not stored.
    auto options = issueOptions(body, platform_.trust().issue);
    if (!options) return failure(http::status::bad_request, options.error().message);
    auto issued = platform_.authority().IssueClient(text(body, "common_name", "olvane-web-proxy"), *options);
    if (!issued) return failure(http::status::internal_server_error, issued.error().message);
    platform_.record("issued", {{"serial", issued->first.serialHex}, {"subject", issued->first.subject}});
    return ok(json::object{{"cert", issued->first.certPem},
                           {"key", issued->second},
                           {"ca", platform_.authority().caPem()},
                           {"serial", issued->first.serialHex}});
  }

  Platform& platform_;
};

}  // namespace

// The socket is taken by value so that the coroutine owns it for the whole connection.
asio::awaitable<void> ServeAdmin(Platform& platform, asio::ip::tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  // Kept outside the loop because a read may take in the first bytes of the next request, which
  // the next round needs.
  beast::flat_buffer buffer;
  Admin admin(platform);
  for (;;) {
    // A Beast parser handles one message, so each request gets a new one. A body above 1 << 20, or
    // 1048576 bytes, fails the read and ends the connection.
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // Covers the idle time between requests as well as the read itself, so a silent client is
    // disconnected after a minute.
    stream.expires_after(std::chrono::seconds(60));
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
    if (ec) break;
    auto request = parser.release();
    Reply reply = co_await admin.route(request);
    platformlog::Printf("Command {} {}: {}", std::string(request.method_string()), std::string(request.target()),
                        static_cast<int>(reply.status));
    http::response<http::string_body> response{reply.status, request.version()};
    response.set(http::field::content_type, "application/json");
    response.body() = json::serialize(reply.body) + "\n";
    response.keep_alive(request.keep_alive());
    // Sets the Content-Length from the body, so it has to come after the body is filled in.
    response.prepare_payload();
    // A fresh limit for the write: a command with a long "wait_ms" may have outlasted the 60
    // seconds set for the read.
    stream.expires_after(std::chrono::seconds(10));
    auto [wec, written] = co_await http::async_write(stream, response, asTuple);
    if (wec || !response.keep_alive()) break;
  }
  // Tells the client that no more data follows. An error is ignored because the client may already
  // be gone.
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace sim
