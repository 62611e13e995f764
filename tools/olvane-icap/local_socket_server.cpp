#include "local_socket_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/as_tuple.hpp"
#include "common/task_failure.hpp"
#include "logging/logging.hpp"

namespace icapd {
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// Reads until end of stream, but never more than the largest well-formed frame: bytes
// beyond it could only follow the body, which is ignored anyway.
asio::awaitable<std::string> readFrame(Socket& connection) {
  std::string received;
  char chunk[16384];
  while (received.size() <= localframe::kDaemonMaxFrameLength) {
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(chunk), common::asTuple);
    received.append(chunk, n);
    if (ec == asio::error::eof) break;
    if (ec) {
      logging::Errorf("Error {}", ec.message());
      break;
    }
  }
  co_return received;
}

asio::awaitable<void> sendNOP(Socket& connection) {
  logging::Debugf("Sending NOP");
  // Write failures are not reported: the connection is closed either way.
  co_await asio::async_write(connection, asio::buffer(localframe::kNopeReply), common::asTuple);
}

asio::awaitable<void> sendModifiedBody(Socket& connection, const std::string& body) {
  logging::Debugf("writing response");
  co_await asio::async_write(connection, asio::buffer(body), common::asTuple);
}

}  // namespace

LocalSocketServer::LocalSocketServer(asio::io_context& io, Evaluator evaluate, std::filesystem::path path)
    : io_(io), evaluate_(std::move(evaluate)), path_(std::move(path)), acceptor_(io) {}

common::Result<void> LocalSocketServer::RemoveSocketFile() {
  std::error_code ec;
  if (std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found) {
    if (!std::filesystem::remove(path_, ec) && ec) return common::fail("remove {}: {}", path_.string(), ec.message());
  }
  return {};
}

common::Result<void> LocalSocketServer::Listen(AcceptFailure onAcceptFailure) {
  boost::system::error_code ec;
  asio::local::stream_protocol::endpoint endpoint(path_.string());
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::fail("listen unix {}: {}", path_.string(), ec.message());

  logging::Infof("Listening {}", path_.string());

  onAcceptFailure_ = std::move(onAcceptFailure);
  asio::co_spawn(io_, acceptLoop(), common::rethrowFailure);
  return {};
}

void LocalSocketServer::Close() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

asio::awaitable<void> LocalSocketServer::acceptLoop() {
  for (;;) {
    auto [ec, connection] = co_await acceptor_.async_accept(common::asTuple);
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec == asio::error::operation_aborted) co_return;  // listener closed
    if (ec) {
      onAcceptFailure_(common::fail("accept unix {}: {}", path_.string(), ec.message()));
      co_return;
    }
    asio::co_spawn(io_, socketServer(std::move(connection)), common::rethrowFailure);
  }
}

asio::awaitable<void> LocalSocketServer::socketServer(Socket connection) {
  logging::Debugf("Client connected");
  std::string received = co_await readFrame(connection);
  FrameResult frame = DecodeFrame(received);

  if (auto* request = std::get_if<DecodedRequest>(&frame.value)) {
    const evaluation::Reply reply = co_await evaluate_(*request);
    if (reply)
      co_await sendModifiedBody(connection, *reply);
    else
      co_await sendNOP(connection);
  } else if (std::get<FrameOutcome>(frame.value) == FrameOutcome::ReplyNope) {
    co_await sendNOP(connection);
  }
  boost::system::error_code ignored;
  connection.shutdown(Socket::shutdown_both, ignored);
  connection.close(ignored);
}

}  // namespace icapd
