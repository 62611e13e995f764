#pragma once
// The platform's end of one control connection: completes the WebSocket upgrade,
// answers the registration, announces and closes sessions, answers resolve requests,
// and misbehaves when the instance is told to.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <variant>

#include "platform.hpp"
#include "transport/maybe_tls_stream.hpp"

namespace sim {

// TLS, or plain TCP for the "ws://" endpoints of the plain port.
using TlsStream = transport::MaybeTlsStream;
using WsStream = boost::beast::websocket::stream<TlsStream>;
using Request = boost::beast::http::request<boost::beast::http::string_body>;

// What follows a close frame of ours: the whole closing handshake; nothing at all (the
// connection is neither read nor closed again while the simulator runs); or a TCP reset.
enum class CloseEnding { handshake, silence, reset };

class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  struct Info {
    int id = 0;
    std::string appId;
    std::string endpoint;
    std::string cookieHeader;
    std::string remote;
  };

  ControlConnection(Platform& platform, TlsStream stream, Info info);

  // Completes the upgrade (adding `setCookie` to the answer when not empty) and serves
  // the connection until it ends.
  boost::asio::awaitable<void> serve(Request request, std::string setCookie);

  const Info& info() const { return info_; }
  bool registered() const { return registered_; }
  boost::json::object describe() const;

  // Queues one control message (already framed).
  void send(std::string frame);
  // A close frame with the given code, after the messages already queued, then `ending`.
  void closeWith(std::uint16_t code, std::string reason, CloseEnding ending = CloseEnding::handshake);
  // Drops the TCP connection at once, without a closing handshake.
  void drop();

 private:
  struct Close {
    std::uint16_t code;
    std::string reason;
    CloseEnding ending;
  };
  using Outgoing = std::variant<std::string, Close>;

  boost::asio::awaitable<void> readLoop();
  boost::asio::awaitable<void> writeLoop();
  boost::asio::awaitable<void> pauseWhilePingsIgnored();
  // Sends the close frame past the WebSocket layer, which would otherwise go on to the
  // closing handshake, and takes the socket away from it.
  boost::asio::awaitable<void> closeAndAbandon(Close close);
  void handle(std::uint8_t code, const std::string& payload);
  void handleRegistration(const std::string& payload);
  void handleReply(std::uint8_t code, const std::string& payload);
  void handleResolve(const std::string& payload);
  boost::asio::awaitable<void> replyToResolve(std::string frame, std::chrono::milliseconds delay);
  void stop();

  Platform& platform_;
  WsStream ws_;
  Info info_;
  bool registered_ = false;
  bool stopped_ = false;
  int pings_ = 0;
  int messagesIn_ = 0;
  std::string endReason_;
  std::deque<Outgoing> outbox_;
  boost::asio::steady_timer wake_;
};

}  // namespace sim
