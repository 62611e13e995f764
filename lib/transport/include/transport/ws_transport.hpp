#pragma once
// One open client WebSocket (over TLS unless its endpoint is "ws://"), shared by the task that reads it, the tasks that
// write to it and whoever closes it.
//
// All work on the stream happens on the transport's own strand, whatever executor the
// caller runs on. Reads are one at a time, writes are one at a time (a whole message each,
// pings included), and one read may run alongside one write. Pings from the peer are
// answered and a peer's close frame is answered by the WebSocket layer itself, also while
// a write of ours is in progress.
//
// After the peer's close frame the closing handshake (our answer, the TLS close, the end
// of TCP) may take kClosingHandshakeTimeout; a peer that leaves it unfinished has its
// connection dropped then, and the read fails with the peer's close code all the same.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/result.hpp"
#include "secret/bytes.hpp"
#include "transport/maybe_tls_stream.hpp"
#include "transport/strand_tools.hpp"

namespace transport {

using WsStream = boost::beast::websocket::stream<MaybeTlsStream>;

// WebSocket message types, as the opcodes of RFC 6455.
enum MessageType : int { TextMessage = 1, BinaryMessage = 2, CloseMessage = 8, PingMessage = 9, PongMessage = 10 };

// A message as read. Its bytes may hold a password (a resolve reply), so they are kept
// in wiped storage; every buffer they passed through on the way in has been wiped too.
struct Message {
  int type = BinaryMessage;
  secret::Bytes data;
};

class KeepAliveHandler;

// How long the closing handshake that the peer's close frame starts may take.
inline constexpr std::chrono::seconds kClosingHandshakeTimeout{5};

class WsTransport : public std::enable_shared_from_this<WsTransport> {
  struct Token {};

 public:
  // Takes over a stream whose TLS and WebSocket handshakes are done and on which nothing
  // is in progress.
  static std::shared_ptr<WsTransport> New(WsStream stream);

  WsTransport(Token, WsStream stream);
  ~WsTransport();
  WsTransport(const WsTransport&) = delete;
  WsTransport& operator=(const WsTransport&) = delete;

  // Writes one whole message: text, binary, ping or pong.
  boost::asio::awaitable<common::Result<void>> WriteMessage(int type, std::string data);

  // Reads the next whole text or binary message. Fails with a close error (close_error.hpp)
  // when the peer closed the WebSocket or the connection ended without a close frame. Once
  // the peer's close frame has arrived, the read fails with its code whatever else goes
  // wrong on the way down (a reset, a missing TLS close, the closing handshake's limit).
  boost::asio::awaitable<common::Result<Message>> ReadMessage();

  // Calls `handler` (on the transport's strand, from within a read) as soon as the peer's
  // close frame arrives, with the error the read will end with: no message can follow,
  // while the closing handshake may still take a while. Writes fail at once from then on.
  void OnPeerClose(std::function<void(const common::Error&)> handler);

  // Drops the connection at once, without a close frame, and stops the keepalive. Pending
  // and later reads and writes fail. Callable from any thread, any number of times; every
  // call after the first reports that the connection is already closed.
  common::Result<void> Close();

  // Stops the running keepalive, if any, and starts a new one unless `interval` is zero.
  void SetKeepalive(std::chrono::nanoseconds interval);

 private:
  friend class KeepAliveHandler;

  static boost::asio::awaitable<common::Result<void>> writeOnStrand(std::shared_ptr<WsTransport> self,
                                                                    int type, std::string data);
  static boost::asio::awaitable<common::Result<Message>> readOnStrand(std::shared_ptr<WsTransport> self);
  boost::asio::awaitable<boost::system::error_code> send(int type, const std::string& data);
  common::Error readError(const boost::system::error_code& ec) const;
  common::Error writeError(const boost::system::error_code& ec) const;
  common::Error peerCloseError() const;
  void onControlFrame(boost::beast::websocket::frame_type kind);
  void peerClosing();

  // Calls `onPong` for every pong that a read meets from now on.
  void setPongHandler(std::function<void()> onPong);

  Strand strand_;
  WsStream ws_;
  StrandLock readM_;
  StrandLock writeM_;
  std::atomic<bool> closed_{false};

  // Used on the strand only.
  boost::asio::steady_timer closingLimit_;
  bool peerClosed_ = false;  // the peer's close frame has arrived
  std::function<void()> onPong_;
  std::function<void(const common::Error&)> onPeerClose_;

  std::mutex m_;  // guards ka_
  std::shared_ptr<KeepAliveHandler> ka_;
};

}  // namespace transport
