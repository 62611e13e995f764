#pragma once
// The daemon's side of the local adaptation socket: one connection per request, carrying
// one frame in and one reply ("NOPE" or the replacement body) out.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/signal_set.hpp>

#include "frame.hpp"

namespace icapd {

// The evaluation of one decoded request: the replacement body, or empty to leave it.
using Evaluator = std::function<boost::asio::awaitable<std::string>(const DecodedRequest&)>;

class LocalSocketServer {
 public:
  LocalSocketServer(boost::asio::io_context& io, Evaluator evaluate,
                    std::filesystem::path path = localframe::kSocketPath);

  // Removes a stale socket file, listens with mode 0770, starts the signal watcher and
  // the accept loop on the io_context. Ends the process on failure.
  void ListenLocalSocket();

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> socketServer(boost::asio::local::stream_protocol::socket connection);
  boost::asio::awaitable<void> watchSignals(std::shared_ptr<boost::asio::signal_set> signals);
  void cleanup();

  boost::asio::io_context& io_;
  Evaluator evaluate_;
  std::filesystem::path path_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
};

}  // namespace icapd
