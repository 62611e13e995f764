#pragma once
// A TLS WebSocket server on 127.0.0.1 for transport tests: each Connect() accepts one
// client, runs a scripted peer on the server side and hands back the client side as a
// WsTransport. Everything runs on a pool of two threads, as in the daemon.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "wstransport/ws_transport.hpp"

namespace wstransport::test {

using Peer = std::function<boost::asio::awaitable<void>(WsStream&)>;

class Loopback {
 public:
  Loopback();
  ~Loopback();

  // Connects a new client; the server side runs `peer` once the handshakes are done.
  std::shared_ptr<WsTransport> Connect(Peer peer);

  // Waits until every peer started so far has returned.
  void WaitPeers();

  // Runs `op` on the pool and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return *Start(std::move(op)).get();
  }

  // Starts `op` on the pool; the future tells when it is done.
  template <class T>
  std::future<std::optional<T>> Start(boost::asio::awaitable<T> op) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto done = std::make_shared<std::promise<std::optional<T>>>();
    auto result = done->get_future();
    boost::asio::co_spawn(ioc_, wrapped(std::move(op)), [done](std::exception_ptr e, std::optional<T> value) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(value));
    });
    return result;
  }

  boost::asio::io_context& Context() { return ioc_; }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context serverTls_;
  boost::asio::ssl::context clientTls_;
  std::vector<std::shared_future<void>> peers_;
  std::vector<std::shared_ptr<Peer>> scripts_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Reads the raw TLS bytes of a client that the peer never answers and returns the pings
// found in them, with the time each one arrived, until the client drops the connection.
boost::asio::awaitable<std::vector<std::chrono::steady_clock::time_point>> CollectPingsSilently(WsStream& ws);

}  // namespace wstransport::test
