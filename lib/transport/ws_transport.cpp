#include "transport/ws_transport.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "transport/close_error.hpp"
#include "transport/keepalive.hpp"
#include "transport/read_buffer_wipe.hpp"
#include "secret/wiping_allocator.hpp"

namespace transport {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

namespace {

constexpr std::string_view kClosedText = "use of closed network connection";

// A write (a message or a ping) that has not finished within this drops the connection, as
// Close does: a peer that stops reading cannot hold the writers, and the connection they
// wait for, for ever. The reader then ends as after a close, and the owner dials again.
constexpr std::chrono::seconds kWriteTimeout{10};

// The connection ended without a close frame: the peer went away mid-stream.
bool isEndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

}  // namespace

std::shared_ptr<WsTransport> WsTransport::New(WsStream stream) {
  return std::make_shared<WsTransport>(Token{}, std::move(stream));
}

WsTransport::WsTransport(Token, WsStream stream)
    : strand_(asio::make_strand(stream.get_executor())),
      ws_(std::move(stream)),
      readM_(strand_),
      writeM_(strand_),
      closingLimit_(strand_) {
  // A deadline left over from dialling would cut the connection later; time limits of
  // an open connection belong to its users.
  beast::get_lowest_layer(ws_).expires_never();
  // Called from within reads, on the strand; the stream, and so the callback, dies with us.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) { onControlFrame(kind); });
}

WsTransport::~WsTransport() {
  std::lock_guard lock(m_);
  if (ka_) ka_->Stop();
}

asio::awaitable<common::Result<void>> WsTransport::WriteMessage(int type, std::string data) {
  return RunOn(strand_, writeOnStrand(shared_from_this(), type, std::move(data)));
}

asio::awaitable<common::Result<Message>> WsTransport::ReadMessage() {
  return RunOn(strand_, readOnStrand(shared_from_this()));
}

asio::awaitable<common::Result<void>> WsTransport::writeOnStrand(std::shared_ptr<WsTransport> self,
                                                                 int type, std::string data) {
  auto held = co_await self->writeM_.Acquire();
  if (!held) co_return common::fail("Failed to write: lock wait cancelled");
  if (self->closed_) co_return common::Error{std::string(kClosedText)};
  // Only our answer to the close frame may follow it, and the WebSocket layer sends that
  // itself; a write would wait for the whole closing handshake only to fail.
  if (self->peerClosed_) co_return self->peerCloseError();
  auto timedOut = std::make_shared<bool>(false);  // set on the strand, before the close
  asio::steady_timer limit(self->strand_, kWriteTimeout);
  limit.async_wait([weak = self->weak_from_this(), timedOut](error_code ec) {
    if (ec) return;
    if (auto transport = weak.lock()) {
      *timedOut = true;
      (void)transport->Close();
    }
  });
  const error_code ec = co_await self->send(type, data);
  limit.cancel();
  if (ec && *timedOut) co_return common::fail("write: no progress within {}s", kWriteTimeout.count());
  if (ec) co_return self->writeError(ec);
  co_return common::Result<void>{};
}

asio::awaitable<error_code> WsTransport::send(int type, const std::string& data) {
  switch (type) {
    case TextMessage:
    case BinaryMessage: {
      ws_.text(type == TextMessage);
      auto [ec, n] = co_await ws_.async_write(asio::buffer(data), asTuple);
      co_return ec;
    }
    case PingMessage:
    case PongMessage: {
      if (data.size() > websocket::ping_data::static_capacity) co_return websocket::error::bad_control_size;
      const websocket::ping_data payload(data.data(), data.size());
      if (type == PingMessage) {
        auto [ec] = co_await ws_.async_ping(payload, asTuple);
        co_return ec;
      }
      auto [ec] = co_await ws_.async_pong(payload, asTuple);
      co_return ec;
    }
    default:
      // Closing handshakes are not ours to start: Close drops the connection instead.
      co_return asio::error::operation_not_supported;
  }
}

asio::awaitable<common::Result<Message>> WsTransport::readOnStrand(std::shared_ptr<WsTransport> self) {
  auto held = co_await self->readM_.Acquire();
  if (!held) co_return common::fail("Failed to read: lock wait cancelled");
  if (self->closed_) co_return common::Error{std::string(kClosedText)};
  // Each block this buffer grows through is wiped when it is given back.
  beast::basic_flat_buffer<secret::WipingAllocator<char>> buffer;
  auto [ec, n] = co_await self->ws_.async_read(buffer, asTuple);
  wipeConsumedReadBuffer(self->ws_);
  self->closingLimit_.cancel();
  if (ec) co_return self->readError(ec);
  const auto bytes = buffer.data();  // a flat buffer: one piece
  co_return Message{self->ws_.got_text() ? TextMessage : BinaryMessage,
                    secret::Bytes({static_cast<const char*>(bytes.data()), bytes.size()})};
}

common::Error WsTransport::readError(const error_code& ec) const {
  // The peer's close frame says why the connection ends, whatever happened after it.
  if (peerClosed_ || ec == websocket::error::closed) return peerCloseError();
  // Once we dropped the connection ourselves, whatever the aborted read saw is noise.
  if (closed_) return common::Error{std::string(kClosedText)};
  if (isEndOfStream(ec)) return CloseError(kCloseAbnormal, "unexpected EOF");
  return common::Error{ec.message()};
}

common::Error WsTransport::peerCloseError() const {
  const auto& reason = ws_.reason();
  const uint16_t code = reason.code == websocket::close_code::none ? kCloseNoStatus : reason.code;
  return CloseError(code, std::string_view(reason.reason.data(), reason.reason.size()));
}

common::Error WsTransport::writeError(const error_code& ec) const {
  if (closed_) return common::Error{std::string(kClosedText)};
  // A write that fails after the peer's close frame fails because of that close.
  const auto& reason = ws_.reason();
  if (reason.code != websocket::close_code::none) {
    return CloseError(reason.code, std::string_view(reason.reason.data(), reason.reason.size()));
  }
  return common::Error{ec.message()};
}

common::Result<void> WsTransport::Close() {
  {
    std::lock_guard lock(m_);
    if (ka_) ka_->Stop();
  }
  if (closed_.exchange(true)) return common::Error{std::string(kClosedText)};
  // The socket belongs to the strand; closing it there aborts the pending read and write.
  asio::dispatch(strand_, [self = shared_from_this()] { beast::get_lowest_layer(self->ws_).close(); });
  return {};
}

void WsTransport::SetKeepalive(std::chrono::nanoseconds interval) {
  std::lock_guard lock(m_);
  if (ka_) ka_->Stop();
  if (interval != std::chrono::nanoseconds::zero()) ka_ = KeepAliveHandler::New(shared_from_this(), interval);
}

void WsTransport::OnPeerClose(std::function<void(const common::Error&)> handler) {
  asio::dispatch(strand_, [self = shared_from_this(), handler = std::move(handler)]() mutable {
    self->onPeerClose_ = std::move(handler);
  });
}

void WsTransport::setPongHandler(std::function<void()> onPong) {
  asio::dispatch(strand_, [self = shared_from_this(), onPong = std::move(onPong)]() mutable {
    self->onPong_ = std::move(onPong);
  });
}

void WsTransport::onControlFrame(websocket::frame_type kind) {
  if (kind == websocket::frame_type::pong && onPong_) onPong_();
  if (kind == websocket::frame_type::close) peerClosing();
}

void WsTransport::peerClosing() {
  peerClosed_ = true;
  // The WebSocket layer now answers the close and waits for the peer to end TLS and TCP,
  // holding the read and every write behind it. Its own timeout settings would not bound
  // that wait (they are armed when an operation starts, and this read started while the
  // connection was open), so a timer of ours drops the connection if the peer never does.
  closingLimit_.expires_after(kClosingHandshakeTimeout);
  closingLimit_.async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) beast::get_lowest_layer(self->ws_).close();
  });
  {
    // No ping can pass the close frame; the limit above now watches the peer.
    std::lock_guard lock(m_);
    if (ka_) ka_->Stop();
  }
  if (onPeerClose_) onPeerClose_(peerCloseError());
}

}  // namespace transport
