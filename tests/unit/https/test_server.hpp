#pragma once
// A loopback HTTP(S) server on its own thread: every connection carries one request,
// answered by the handler.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace testserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

class TestServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Plain HTTP when `tls` is null.
  TestServer(Handler handler, std::shared_ptr<asio::ssl::context> tls)
      : handler_(std::move(handler)), tls_(std::move(tls)), acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~TestServer() {
    context_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  int requests() const { return requests_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }

  template <class Stream>
  asio::awaitable<void> answer(Stream& stream) {
    beast::flat_buffer buffer;
    HttpRequest request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++requests_;
    HttpResponse response = handler_(request);
    response.prepare_payload();
    co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls_) {
      co_await answer(socket);
      co_return;
    }
    beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls_);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await answer(stream);
  }

  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> requests_{0};
};

inline HttpResponse respond(http::status status, std::string body = {}) {
  HttpResponse response{status, 11};
  response.body() = std::move(body);
  return response;
}

inline HttpResponse redirect(const std::string& location) {
  HttpResponse response = respond(http::status::found);
  response.set(http::field::location, location);
  return response;
}

}  // namespace testserver
