/*
 * Serves the metrics page over HTTP with coroutines on the caller's io_context. The text address
 * is turned into an endpoint first; listen then opens the acceptor and spawns a loop that accepts
 * one socket at a time and gives it a coroutine of its own. That coroutine reads a request, builds
 * the response, writes it and shuts the socket down. The loop and the connections share the active
 * count: the loop raises it before spawning, and the completion handler lowers it.
 */
#include "metrics/http_server.hpp"

#include <charconv>
#include <chrono>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/as_tuple.hpp"
#include "metrics/exposition.hpp"

namespace metrics {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kConnectionLimit = std::chrono::seconds(10);
constexpr std::size_t kRequestLimit = 8192;  // a scrape is a few headers; anything larger is refused
// Connections served at once. Scrapers are few; more than this are left waiting in the
// listen queue, so that silent clients cannot take the process's descriptors.
constexpr int kConcurrentConnections = 16;
constexpr auto kBusyPause = std::chrono::milliseconds(50);

common::Result<std::uint16_t> portOf(std::string_view text, std::string_view whole) {
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // Parsing into an unsigned refuses a sign, and the end check refuses trailing text such as
  // "9100x". Port 0 passes and lets the system choose one.
  if (ec != std::errc{} || end != text.data() + text.size() || port > 65535 || text.empty())
    return common::fail("metrics_listen_address {}: invalid port", whole);
  return static_cast<std::uint16_t>(port);
}

bool isLoopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  return v6.is_loopback() || (v6.is_v4_mapped() && asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback());
}

http::response<http::string_body> respond(const http::request<http::string_body>& request,
                                          const HttpServer::Render& render) {
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  const std::string_view target = request.target();
  // The query string is cut off before comparing, so "/metrics?x=1" matches. Without a '?', find
  // gives npos and substr keeps the whole target.
  if (request.method() != http::verb::get || target.substr(0, target.find('?')) != "/metrics") {
    response.result(http::status::not_found);
    response.set(http::field::content_type, "text/plain");
    response.body() = "not found\n";
  } else {
    response.result(http::status::ok);
    response.set(http::field::content_type, kContentType);
    response.body() = render();
  }
  response.prepare_payload();
  return response;
}

asio::awaitable<void> serve(tcp::socket socket, const HttpServer::Render& render) {
  beast::tcp_stream stream(std::move(socket));
  // Set once, so the ten seconds cover reading the request and writing the response together.
  stream.expires_after(kConnectionLimit);
  beast::flat_buffer buffer(kRequestLimit);
  http::request_parser<http::string_body> parser;
  parser.header_limit(kRequestLimit);
  parser.body_limit(kRequestLimit);
  auto [readError, n] = co_await http::async_read(stream, buffer, parser, common::asTuple);
  if (readError) co_return;
  auto response = respond(parser.get(), render);
  co_await http::async_write(stream, response, common::asTuple);
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

common::Result<tcp::endpoint> parseListenAddress(std::string_view text, bool allowRemote) {
  // The last colon divides host and port, because an IPv6 host has colons itself: "[::1]:9100"
  // gives "[::1]" and "9100", and the brackets come off below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return common::fail("metrics_listen_address {}: no port", text);
  std::string_view host = text.substr(0, colon);
  auto port = portOf(text.substr(colon + 1), text);
  if (!port) return port.error();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // make_address takes numeric addresses and does no name lookup, so this one name is replaced by
  // hand.
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return common::fail("metrics_listen_address {}: not a numeric address", text);
  if (!allowRemote && !isLoopback(address))
    return common::fail(
        "metrics_listen_address {} is not a loopback address (set metrics_allow_remote = true to serve it)", text);
  return tcp::endpoint(address, *port);
}

HttpServer::HttpServer(asio::io_context& io, Render render)
    : io_(io), render_(std::move(render)), acceptor_(io), active_(std::make_shared<std::atomic<int>>(0)) {}

common::Result<void> HttpServer::listen(const tcp::endpoint& at) {
  boost::system::error_code ec;
  // Reads ec by reference when called, so it reports the step that has just failed.
  const auto failed = [&] { return common::fail("listen tcp {}:{}: {}", at.address().to_string(), at.port(), ec.message()); };
  if (acceptor_.open(at.protocol(), ec)) return failed();
  if (acceptor_.set_option(tcp::acceptor::reuse_address(true), ec)) return failed();
  if (acceptor_.bind(at, ec)) return failed();
  if (acceptor_.listen(asio::socket_base::max_listen_connections, ec)) return failed();
  asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
    for (;;) {
      // At the limit the loop looks again every 50 ms and accepts nothing meanwhile.
      if (active_->load() >= kConcurrentConnections) {
        asio::steady_timer pause(io_, kBusyPause);
        co_await pause.async_wait(common::asTuple);
        continue;
      }
      auto [ec, socket] = co_await acceptor_.async_accept(common::asTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        // Out of descriptors or the like: pause instead of spinning on the error.
        asio::steady_timer pause(io_, std::chrono::milliseconds(100));
        co_await pause.async_wait(common::asTuple);
        continue;
      }
      // Counted before the coroutine starts, so the next pass sees this connection. The handler
      // runs when serve returns or throws, so the slot comes back either way; an exception is
      // dropped there.
      ++*active_;
      asio::co_spawn(io_, serve(std::move(socket), render_), [active = active_](std::exception_ptr) { --*active; });
    }
  }, asio::detached);
  return {};
}

tcp::endpoint HttpServer::local() const {
  // A failed query yields a default endpoint with port 0 instead of throwing.
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec);
}

}  // namespace metrics
