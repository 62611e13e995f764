/*
 * Turns accepted sockets into served HTTP connections. AcceptLoop spawns one task per socket;
 * ServeTls and ServePlain wrap a socket in a stream and go through serveWithControl to
 * serveRequests, which loops over the requests, has the platform pick an instance for each and
 * records it. A request then gets a document, a refusal or, for a WebSocket upgrade on a control
 * endpoint, a ControlConnection that takes the stream. The bool passed back up tells whether the
 * stream was moved away; only when it is false may the caller still shut it down.
 */
#include "front.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "control_connection.hpp"
#include "documents.hpp"
#include "platformlog/platformlog.hpp"
#include "transport/strand_tools.hpp"

namespace sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

using transport::asTuple;

namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(30);

std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

std::string remoteOf(const tcp::socket& socket) {
  // The lookup fails when the peer has already gone; the connection then carries on with "?" as
  // its address.
  beast::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("?") : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

void recordRequest(Platform& platform, const std::string& port, const Request& request, const Instance& instance) {
  std::string cookie(request[http::field::cookie]);
  platform.record("requests", {{"port", port},
                               {"method", std::string(request.method_string())},
                               {"target", std::string(request.target())},
                               {"cookie", cookie},
                               {"app_id", instance.appId}});
  if (!cookie.empty())
    platform.record("cookies", {{"port", port}, {"target", std::string(request.target())}, {"cookie", cookie}});
}

bool isControlEndpoint(const Platform& platform, const std::string& path) {
  const auto& endpoints = platform.options().endpoints;
  return std::find(endpoints.begin(), endpoints.end(), path) != endpoints.end();
}

Response refusal(http::status status, unsigned version) {
  Response response{status, version};
  response.set(http::field::server, "olvane-sim");
  response.body() = std::string(http::obsolete_reason(status)) + "\n";
  // Announces the close that follows, since serveRequests returns after sending this answer.
  response.keep_alive(false);
  response.prepare_payload();
  return response;
}

// Reads requests off one connection and answers them until it closes; hands the stream
// over to a control connection on a WebSocket upgrade.
asio::awaitable<bool> serveRequests(Platform& platform, TlsStream& stream, const std::string& port,
                                    std::function<asio::awaitable<void>(Request, Instance&, std::string)> upgrade) {
  // The buffer outlives each request because a read may bring in bytes of the next one; the parser
  // is made anew, as it takes a single message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    // Set once per round, the deadline covers waiting for a request, reading it and writing a
    // document, so an idle keep-alive connection ends after 30 seconds with a read error.
    beast::get_lowest_layer(stream).expires_after(kRequestTimeout);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asTuple);
    if (ec) co_return false;
    Request request = parser.release();
    std::string setCookie;
    Instance& instance = platform.pick(std::string(request.target()), std::string(request[http::field::cookie]), setCookie);
    recordRequest(platform, port, request, instance);

    // An upgrade for another path, or a request without upgrade headers for a control path, falls
    // through to ServeDocument.
    if (websocket::is_upgrade(request) && isControlEndpoint(platform, pathOf(request.target()))) {
      if (!instance.behaviour.rejectHandshake) {
        co_await upgrade(std::move(request), instance, std::move(setCookie));
        co_return true;
      }
      auto response = refusal(http::status::service_unavailable, request.version());
      co_await http::async_write(stream, response, asTuple);
      co_return false;
    }
    Response response = ServeDocument(platform, request, instance);
    if (!setCookie.empty()) response.insert(http::field::set_cookie, setCookie);
    response.keep_alive(request.keep_alive());
    auto [wec, written] = co_await http::async_write(stream, response, asTuple);
    if (wec || !response.keep_alive()) co_return false;
  }
}

}  // namespace

asio::awaitable<void> AcceptLoop(tcp::acceptor& acceptor, SocketHandler handler) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asTuple);
    // Closing the acceptor ends the loop even if this accept reported success or another error; a
    // socket delivered at that moment is dropped.
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      platformlog::Printf("Accept failed: {}", ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asTuple);
      continue;
    }
    // A task's exception arrives here as a pointer, so it is rethrown to get at its message; it
    // ends that connection while the loop goes on accepting.
    asio::co_spawn(executor, handler(std::move(socket)), [](std::exception_ptr failure) {
      try {
        if (failure) std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        platformlog::Printf("Connection task failed: {}", e.what());
      }
    });
  }
}

namespace {

// Serves the requests of one connection; a control endpoint's upgrade hands the stream
// over to a control connection. True when it was handed over.
asio::awaitable<bool> serveWithControl(Platform& platform, TlsStream& stream, const std::string& portName,
                                       const std::string& remote) {
  co_return co_await serveRequests(
      platform, stream, portName,
      [&](Request request, Instance& instance, std::string setCookie) -> asio::awaitable<void> {
        // Info copies the path and cookie out of the request before the request itself is moved
        // into serve.
        ControlConnection::Info info{platform.nextConnectionId(), instance.appId, pathOf(request.target()),
                                     std::string(request[http::field::cookie]), remote};
        // ControlConnection derives from enable_shared_from_this, so a shared_ptr has to own it;
        // awaiting serve here keeps this reference and the captured variables alive until serve
        // returns.
        auto connection = std::make_shared<ControlConnection>(platform, std::move(stream), std::move(info));
        co_await connection->serve(std::move(request), std::move(setCookie));
      });
}

}  // namespace

asio::awaitable<void> ServeTls(Platform& platform, asio::ssl::context& tls, tcp::socket socket, std::string portName) {
  const std::string remote = remoteOf(socket);
  TlsStream stream(std::move(socket), tls);
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asTuple);
  if (ec) {
    platform.record("unexpected", {{"port", portName}, {"what", "TLS handshake failed: " + ec.message()}});
    co_return;
  }
  if (co_await serveWithControl(platform, stream, portName, remote)) co_return;
  // The TLS shutdown waits for the peer's close_notify, so a peer that never sends one is given up
  // on after two seconds.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asTuple);
}

asio::awaitable<void> ServePlain(Platform& platform, asio::ssl::context& tls, tcp::socket socket) {
  const std::string remote = remoteOf(socket);
  TlsStream stream(std::move(socket), tls);
  stream.withoutTls();
  if (co_await serveWithControl(platform, stream, "http", remote)) co_return;
  beast::error_code ignored;
  // Ends the sending side so that the peer sees the end of the data; an error, such as a peer
  // already gone, changes nothing, as the stream is destroyed on return.
  stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace sim
