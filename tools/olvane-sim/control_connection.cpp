/*
 * Carries one WebSocket connection of the daemon from upgrade to end, including the abnormal
 * endings that tests ask for. serve() accepts the upgrade, attaches the connection to the
 * platform, starts writeLoop() as its own coroutine and then stays in readLoop() until reading
 * ends. Handlers record what came in and queue their replies; messages and close orders share one
 * outbox, so they leave in the order queued. The loops share `stopped_`, `endReason_` and the
 * outbox without a lock, so they must not run in parallel.
 */
#include "control_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "answers.hpp"
#include "control/protocol.hpp"
#include "platformlog/platformlog.hpp"
#include "transport/strand_tools.hpp"
#include "wire.hpp"

namespace sim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

using transport::asTuple;

namespace {
// 1,048,576 bytes; a larger message makes the read fail, which ends the connection.
constexpr std::size_t kMaxMessage = 1 << 20;
}  // namespace

ControlConnection::ControlConnection(Platform& platform, TlsStream stream, Info info)
    : platform_(platform), ws_(std::move(stream)), info_(std::move(info)), wake_(platform.io()) {}

// `messages` also counts those later recorded as unexpected; pings are counted separately by the
// control callback.
boost::json::object ControlConnection::describe() const {
  return {{"id", info_.id},
          {"app_id", info_.appId},
          {"endpoint", info_.endpoint},
          {"cookie", info_.cookieHeader},
          {"remote", info_.remote},
          {"registered", registered_},
          {"pings", pings_},
          {"messages", messagesIn_}};
}

asio::awaitable<void> ControlConnection::serve(Request request, std::string setCookie) {
  auto self = shared_from_this();
  // The WebSocket stream has timeouts of its own, and the timer of the TCP stream below would
  // interfere with them.
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  // Bounds the upgrade here and also the closing handshake that writeLoop() may start.
  timeouts.handshake_timeout = std::chrono::seconds(10);
  timeouts.idle_timeout = websocket::stream_base::none();  // the daemon's keepalive decides
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.read_message_max(kMaxMessage);
  ws_.binary(true);
  std::vector<std::string> cookies;
  if (!setCookie.empty()) cookies.push_back(setCookie);
  if (Instance* instance = platform_.findInstance(info_.appId); instance && !instance->behaviour.handshakeSetCookie.empty())
    cookies.push_back(instance->behaviour.handshakeSetCookie + "; Path=/");
  // insert() adds one header per cookie, where set() would keep just the last. The list is
  // captured by value because the stream stores the decorator.
  ws_.set_option(websocket::stream_base::decorator([cookies](websocket::response_type& response) {
    response.set(http::field::server, "olvane-sim");
    for (const auto& cookie : cookies) response.insert(http::field::set_cookie, cookie);
  }));
  // Beast runs this callback from within reads, so pings that arrive while reading is paused are
  // counted once it resumes.
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) ++pings_;
  });

  auto [ec] = co_await ws_.async_accept(request, asTuple);
  // Not attached yet, so there is nothing to detach and no disconnection to record.
  if (ec) {
    platformlog::Printf("Connection {}: upgrade failed: {}", info_.id, ec.message());
    co_return;
  }
  platformlog::Printf("Connection {}: {} connected to instance '{}' at {}", info_.id, info_.remote, info_.appId,
                 info_.endpoint);
  platform_.attach(self);
  // The spawned function owns `self`, because the write loop can outlast serve(), for instance
  // during the pause before a reset.
  asio::co_spawn(platform_.io(), [self]() { return self->writeLoop(); }, asio::detached);
  co_await readLoop();
  // Wakes the write loop, which could otherwise sleep on an empty outbox forever. Each exit of
  // readLoop() has filled in `endReason_` by now.
  stop();
  platform_.detach(info_.id);
  platform_.record("disconnections", {{"connection", info_.id}, {"app_id", info_.appId}, {"reason", endReason_}});
  platformlog::Printf("Connection {}: ended: {}", info_.id, endReason_);
}

asio::awaitable<void> ControlConnection::pauseWhilePingsIgnored() {
  // Not reading is the only way to keep the WebSocket layer from answering pings.
  asio::steady_timer pause(platform_.io());
  for (;;) {
    // Looked up again in each round, because the instance may be removed while this coroutine
    // sleeps.
    Instance* instance = platform_.findInstance(info_.appId);
    if (stopped_ || !instance || !instance->behaviour.ignorePings) co_return;
    pause.expires_after(std::chrono::milliseconds(50));
    co_await pause.async_wait(asTuple);
  }
}

asio::awaitable<void> ControlConnection::readLoop() {
  for (;;) {
    // Runs between reads, so a read already pending when the setting is switched on still
    // completes first. Unregistered connections skip the pause, or their registration would not be
    // read.
    if (registered_) co_await pauseWhilePingsIgnored();
    // Catches a drop() made during the pause. One made during a pending read surfaces as a read
    // error below, with that error's text as the reason.
    if (stopped_) {
      endReason_ = "dropped";
      co_return;
    }
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, asTuple);
    if (ec) {
      if (!endReason_.empty()) co_return;  // ended on purpose, see closeAndAbandon
      endReason_ = ec == websocket::error::closed
                       ? fmt::format("closed by peer with code {}", static_cast<int>(ws_.reason().code))
                       : ec.message();
      co_return;
    }
    ++messagesIn_;
    std::string message = beast::buffers_to_string(buffer.data());
    // Malformed input is recorded and skipped; the connection goes on, and the peer is not told.
    if (!ws_.got_binary()) {
      platform_.record("unexpected", {{"connection", info_.id}, {"what", "text message"}, {"size", n}});
      continue;
    }
    auto frame = DecodeFrame(message);
    if (!frame) {
      platform_.record("unexpected", {{"connection", info_.id}, {"what", frame.error().message}});
      continue;
    }
    handle(frame->code, frame->payload);
  }
}

void ControlConnection::handle(std::uint8_t code, const std::string& payload) {
  // Until a registration is accepted, any other message is recorded and gets no reply.
  if (!registered_ && code != control::MSG_REGISTER) {
    platform_.record("unexpected", {{"connection", info_.id}, {"what", "before registration"},
                                    {"message", control::MessageName(code)}});
    return;
  }
  switch (code) {
    case control::MSG_REGISTER: return handleRegistration(payload);
    case control::MSG_WEB_CONNECTION_REPLY:
    case control::MSG_WEB_CONNECTION_CLOSE_REPLY: return handleReply(code, payload);
    case control::MSG_RESOLVE_SESSION: return handleResolve(payload);
    default:
      platform_.record("unexpected", {{"connection", info_.id}, {"message", control::MessageName(code)}});
  }
}

void ControlConnection::handleRegistration(const std::string& payload) {
  boost::json::object note{{"connection", info_.id}, {"app_id", info_.appId}, {"endpoint", info_.endpoint}};
  if (registered_) {
    note["what"] = "second registration";
    platform_.record("unexpected", std::move(note));
    return;
  }
  control::RegistrationRequest request;
  // A decoding error is noted but does not stop the handling: the request goes on as far as it was
  // filled, and the usual checks decide.
  if (auto r = wire::Unmarshal(payload, request); !r) note["decode_error"] = r.error().message;
  Instance* instance = platform_.findInstance(info_.appId);
  auto reply = AnswerRegistration(request, instance ? instance->behaviour : Behaviour{}, platform_.options(),
                                  platform_.authority(), platform_.trust().issue, note);
  const bool success = reply && reply->Success;
  platformlog::Printf("Connection {}: registration of '{}' {}", info_.id, request.ClientID,
                      !reply ? "left unanswered" : success ? "accepted" : "refused: " + reply->Message);
  // Recorded before the early return, so that an unanswered registration appears in the state too.
  platform_.record("registrations", std::move(note));
  if (!reply) return;
  auto frame = EncodeMessage(control::MSG_REGISTER_REPLY, *reply);
  if (!frame) return;
  send(std::move(*frame));
  // Nothing suspends between queueing the reply and this line, so whoever sees the flag set can
  // only queue behind the reply. A refusal leaves it false, and the daemon may try again on the
  // same connection.
  registered_ = success;
}

void ControlConnection::handleReply(std::uint8_t code, const std::string& payload) {
  control::WebConnectionReply reply;  // both replies carry the same fields
  boost::json::object note{{"connection", info_.id}, {"message", control::MessageName(code)}};
  if (auto r = wire::Unmarshal(payload, reply); !r) note["decode_error"] = r.error().message;
  note["version"] = reply.Version;
  note["id"] = reply.ID;
  note["status"] = reply.Status;
  // The record comes before the ack, so that anything acting on the ack finds the reply in the
  // state.
  platform_.record("replies", std::move(note));
  platform_.ack(reply.ID, reply.Status);
}

void ControlConnection::handleResolve(const std::string& payload) {
  control::ResolveSessionRequest request;
  boost::json::object note{{"connection", info_.id}, {"app_id", info_.appId}, {"endpoint", info_.endpoint}};
  if (auto r = wire::Unmarshal(payload, request); !r) note["decode_error"] = r.error().message;
  note["version"] = request.Version;
  note["id"] = request.ID;
  note["session_id"] = request.SessionID;
  note["rand"] = request.Rand;
  Instance* instance = platform_.findInstance(info_.appId);
  // The answer is settled now, not when it is sent: a session closed during the delay is still
  // answered from its old data.
  auto reply = AnswerResolve(request, instance, info_.endpoint);
  note["answered"] = reply.has_value();
  if (reply) note["status"] = reply->Status;
  platformlog::Printf("Connection {}: resolve {} for session '{}' {}", info_.id, request.ID, request.SessionID,
                      reply ? "answered " + reply->Status : std::string("left unanswered"));
  platform_.record("resolves", std::move(note));
  if (!reply) return;
  auto frame = EncodeMessage(control::MSG_RESOLVE_SESSION_REPLY, *reply);
  if (!frame) return;
  // Copied out here, since the instance may be gone when the timer fires. With 200 ms, reading
  // goes on meanwhile, and replies to later requests may overtake this one.
  auto delay = instance ? instance->behaviour.resolveDelay : std::chrono::milliseconds(0);
  if (delay.count() <= 0) return send(std::move(*frame));
  // The task keeps the connection alive: it may start only after the connection ended.
  asio::co_spawn(
      platform_.io(),
      [self = shared_from_this(), frame = std::move(*frame), delay]() mutable {
        return self->replyToResolve(std::move(frame), delay);
      },
      asio::detached);
}

asio::awaitable<void> ControlConnection::replyToResolve(std::string frame, std::chrono::milliseconds delay) {
  asio::steady_timer timer(platform_.io());
  timer.expires_after(delay);
  // The result of the wait is not needed: send() discards the frame if the connection stopped in
  // the meantime.
  co_await timer.async_wait(asTuple);
  send(std::move(frame));
}

asio::awaitable<void> ControlConnection::closeAndAbandon(Close close) {
  // An unmasked final close frame: code (big-endian) and reason, at most 125 bytes.
  if (close.reason.size() > 123) close.reason.resize(123);
  // 0x88 marks a final frame with opcode 8, close. Code 1001 is 0x03E9, so with the reason "bye"
  // the bytes are 88 05 03 E9 and the three letters. Cutting the reason to 123 leaves room for the
  // two code bytes.
  std::string frame{'\x88', static_cast<char>(2 + close.reason.size()), static_cast<char>(close.code >> 8),
                    static_cast<char>(close.code & 0xff)};
  frame += close.reason;
  // Written beneath the WebSocket layer, because its own close would go on to wait for the peer's
  // answer.
  auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(frame), asTuple);
  if (ec) co_return;
  const bool silence = close.ending == CloseEnding::silence;
  // Must be set before the socket is released: the cancelled read wakes readLoop(), which keeps a
  // reason it finds and fills in an empty one.
  endReason_ = fmt::format("closed with code {}, then {}", close.code, silence ? "silence" : "reset");
  // Cancels our pending read, so that the peer's answer is never read.
  asio::ip::tcp::socket socket = beast::get_lowest_layer(ws_).release_socket();
  if (silence) {
    // The platform takes over the socket, as its destructor would close it here and the peer would
    // notice the end.
    platform_.keepOpen(std::move(socket));
    co_return;
  }
  // A moment for the close frame to arrive before the reset overtakes it.
  asio::steady_timer pause(platform_.io(), std::chrono::milliseconds(100));
  co_await pause.async_wait(asTuple);
  beast::error_code ignored;
  // Lingering for zero seconds makes close() send a reset instead of an orderly end.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

void ControlConnection::send(std::string frame) {
  if (stopped_) return;
  outbox_.push_back(std::move(frame));
  // The cancelled timer is the signal to writeLoop(). If that loop is busy writing, there is no
  // wait to cancel, and it finds the frame on its next round.
  wake_.cancel();
}

void ControlConnection::closeWith(std::uint16_t code, std::string reason, CloseEnding ending) {
  if (stopped_) return;
  // Queued behind earlier frames, which are still sent first; frames added after it are not
  // written.
  outbox_.push_back(Close{code, std::move(reason), ending});
  wake_.cancel();
}

// Cuts the TCP connection without a close frame, bypassing the outbox; stop() then throws away
// what was still queued.
void ControlConnection::drop() {
  if (stopped_) return;
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).close();
  stop();
}

// Harmless to repeat, which happens when serve() ends after a drop().
void ControlConnection::stop() {
  stopped_ = true;
  outbox_.clear();
  wake_.cancel();
}

asio::awaitable<void> ControlConnection::writeLoop() {
  while (!stopped_) {
    if (outbox_.empty()) {
      // A time that is never reached, so that just a cancel ends the wait. Its error is therefore
      // the normal wake-up, and the loop looks at `stopped_` and the outbox afresh.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asTuple);
      continue;
    }
    // Moved out before the write suspends, because stop() may clear the outbox meanwhile and the
    // buffer must stay valid until the write is done.
    Outgoing next = std::move(outbox_.front());
    outbox_.pop_front();
    if (auto* close = std::get_if<Close>(&next)) {
      if (close->ending != CloseEnding::handshake) {
        co_await closeAndAbandon(std::move(*close));
        co_return;
      }
      websocket::close_reason reason(static_cast<websocket::close_code>(close->code), close->reason);
      co_await ws_.async_close(reason, asTuple);
      co_return;  // nothing may be written after a close frame
    }
    auto [ec, n] = co_await ws_.async_write(asio::buffer(std::get<std::string>(next)), asTuple);
    // Ends just this loop; the reason for the connection's end is left to readLoop().
    if (ec) co_return;
  }
}

}  // namespace sim
