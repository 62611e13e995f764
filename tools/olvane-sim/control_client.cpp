/*
 * Runs each command as one blocking HTTP exchange on a fresh loopback connection. The other
 * operations all go through call(), which turns transport, status and parse failures into error
 * results. Waiting is done by polling: waitFor() fetches the state document again and again, and
 * waitForRegistered() gives it a condition that counts connections. The object holds just the
 * port, so no exchange depends on an earlier one.
 */
#include "control_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

#include "wire.hpp"

namespace sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

common::Result<json::value> Control::call(const std::string& method, const std::string& target,
                                          const json::object& body) const {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  beast::error_code ec;
  stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  if (ec) return common::fail("Failed to reach the simulator: {}", ec.message());

  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  if (!body.empty()) request.body() = json::serialize(body);
  // Sets Content-Length from the body, so it must follow the assignment above.
  request.prepare_payload();
  http::write(stream, request, ec);
  if (ec) return common::fail("Failed to send '{} {}': {}", method, target, ec.message());
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) return common::fail("Failed to read answer to '{} {}': {}", method, target, ec.message());
  // A failed shutdown does not matter, as the answer is already read; parse() overwrites `ec`
  // before it is tested again.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);

  // The status is tested before the parse error, so a 404 with a plain text body is reported as a
  // 404 and not as bad JSON.
  json::value parsed = json::parse(response.body(), ec);
  if (response.result() != http::status::ok)
    return common::fail("'{} {}' answered {}: {}", method, target, response.result_int(), response.body());
  if (ec) return common::fail("'{} {}' answered no JSON: {}", method, target, response.body());
  return parsed;
}

common::Result<void> Control::announce(const Announcement& announcement) const {
  json::array services;
  for (const auto& service : announcement.services) services.push_back(WebServiceToJson(service));
  json::object body{{"session_id", announcement.sessionId}, {"services", std::move(services)}};
  // Empty fields are left out of the body, which is how the simulator is asked for its defaults.
  if (!announcement.instance.empty()) body["instance"] = announcement.instance;
  if (!announcement.endpoint.empty()) body["endpoint"] = announcement.endpoint;
  if (auto r = call("POST", "/sessions", body); !r) return r.error();
  return {};
}

common::Result<void> Control::closeSession(const std::string& sessionId, const std::string& instance) const {
  // closeSession("s1", "app") requests /sessions/s1?instance=app. The ids are inserted unescaped,
  // so they must be fit for a URL.
  std::string target = "/sessions/" + sessionId + (instance.empty() ? "" : "?instance=" + instance);
  if (auto r = call("DELETE", target); !r) return r.error();
  return {};
}

common::Result<void> Control::misbehave(const json::object& settings) const {
  if (auto r = call("POST", "/misbehave", settings); !r) return r.error();
  return {};
}

common::Result<json::object> Control::state() const {
  auto r = call("GET", "/state");
  if (!r) return r.error();
  if (!r->is_object()) return common::fail("state is not a JSON object");
  return std::move(r->as_object());
}

// The condition is tested before the deadline, so even a zero timeout gives it one try. An error
// from state() ends the wait at once, without a retry.
common::Result<json::object> Control::waitFor(const std::function<bool(const json::object&)>& done,
                                              std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto s = state();
    if (!s) return s.error();
    if (done(*s)) return s;
    if (std::chrono::steady_clock::now() > deadline)
      return common::fail("Simulator state did not reach the expected condition: {}", json::serialize(*s));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// A document that lacks one of these keys raises an exception instead of counting as zero.
size_t RegisteredConnections(const json::object& state) {
  size_t count = 0;
  for (const auto& instance : state.at("instances").as_array())
    for (const auto& connection : instance.at("connections").as_array())
      if (connection.at("registered").as_bool()) ++count;
  return count;
}

common::Result<void> Control::waitForRegistered(size_t count, std::chrono::milliseconds timeout) const {
  // More connections than asked for also satisfy the wait: one instance with 1 and another with 2
  // registered give 3, enough for a count of 2.
  auto r = waitFor([count](const json::object& s) { return RegisteredConnections(s) >= count; }, timeout);
  if (!r) return r.error();
  return {};
}

}  // namespace sim
