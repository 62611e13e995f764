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

#include "common/result.hpp"
#include "evaluation/reply.hpp"
#include "frame.hpp"

namespace icapd {

// The evaluation of one decoded request: the replacement body, or nothing to leave it.
using Evaluator = std::function<boost::asio::awaitable<evaluation::Reply>(const DecodedRequest&)>;

class LocalSocketServer {
 public:
  // Told when accepting fails for good ("accept unix <path>: <reason>"); the accept loop
  // has ended by then.
  using AcceptFailure = std::function<void(const common::Error& reason)>;

  LocalSocketServer(boost::asio::io_context& io, Evaluator evaluate,
                    std::filesystem::path path = localframe::kSocketPath);

  // Removes the socket file if there is one: a stale one before Listen, ours after Close.
  // Fails with "remove <path>: <reason>".
  common::Result<void> RemoveSocketFile();

  // Listens (the file's mode follows the process's file-creation mask) and starts the
  // accept loop on the io_context. Fails with "listen unix <path>: <reason>".
  common::Result<void> Listen(AcceptFailure onAcceptFailure);

  // Stops accepting; connections being served finish on their own.
  void Close();

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> socketServer(boost::asio::local::stream_protocol::socket connection);

  boost::asio::io_context& io_;
  Evaluator evaluate_;
  std::filesystem::path path_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  AcceptFailure onAcceptFailure_;
};

}  // namespace icapd
