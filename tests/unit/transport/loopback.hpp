#pragma once
// A TLS WebSocket server on 127.0.0.1 for transport tests: each Connect() accepts one
// client, runs a scripted peer on the server side and hands back the client side as a
// WsTransport. Everything runs on a pool of two threads, as in the daemon.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "support/io_pool.hpp"
#include "transport/ws_transport.hpp"

namespace transport::test {

using Peer = std::function<boost::asio::awaitable<void>(WsStream&)>;

class Loopback {
 public:
  Loopback();

  // Connects a new client; the server side runs `peer` once the handshakes are done.
  std::shared_ptr<WsTransport> Connect(Peer peer);

  // Waits until every peer started so far has returned.
  void WaitPeers();

  // Runs `op` on the pool and waits for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return pool_.run(std::move(op));
  }

  // Starts `op` on the pool; the future tells when it is done.
  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> op) {
    return pool_.start(std::move(op));
  }

  boost::asio::io_context& Context() { return pool_.context(); }

 private:
  boost::asio::ssl::context serverTls_;
  boost::asio::ssl::context clientTls_;
  std::vector<std::shared_future<void>> peers_;
  std::vector<std::shared_ptr<Peer>> scripts_;
  // Last, so that it stops first: the coroutines on it use the members above.
  support::IoPool pool_;
};

// Reads the raw TLS bytes of a client that the peer never answers and returns the pings
// found in them, with the time each one arrived, until the client drops the connection.
boost::asio::awaitable<std::vector<std::chrono::steady_clock::time_point>> CollectPingsSilently(WsStream& ws);

}  // namespace transport::test
