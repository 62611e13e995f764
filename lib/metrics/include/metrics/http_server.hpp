#pragma once
// A small HTTP server on the daemon's io_context that answers GET /metrics with the page
// its render function writes at that moment, and 404 to anything else. One request per
// connection; each connection is bounded in time and size, so a slow scraper holds only
// its own connection, and at most 16 connections are served at once.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"

namespace metrics {

// The address to listen on: "host:port" with a numeric IPv4 address, "[v6]:port", or
// "localhost:port". A non-loopback address fails unless allowRemote, with
// "metrics_listen_address <text> is not a loopback address (set metrics_allow_remote = true to serve it)".
common::Result<boost::asio::ip::tcp::endpoint> parseListenAddress(std::string_view text, bool allowRemote);

class HttpServer {
 public:
  using Render = std::function<std::string()>;

  HttpServer(boost::asio::io_context& io, Render render);

  // Binds and starts accepting on the io_context. Fails with
  // "listen tcp <address>: <reason>".
  common::Result<void> listen(const boost::asio::ip::tcp::endpoint& at);
  // The bound endpoint (its port when listen was given port 0).
  boost::asio::ip::tcp::endpoint local() const;

 private:
  boost::asio::io_context& io_;
  Render render_;
  boost::asio::ip::tcp::acceptor acceptor_;
  // Connections being served; shared with them, as they may end after the server.
  std::shared_ptr<std::atomic<int>> active_;
};

}  // namespace metrics
