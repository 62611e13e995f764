/*
 * Carries control messages over a shared WebSocket: a read decodes one whole message, a write
 * encodes one. Read errors pass through unwrapped, because the close check at the end relies on
 * their kind.
 */
#include "supervisor/transport.hpp"

#include <limits>

#include "transport/close_error.hpp"

namespace supervisor {
namespace asio = boost::asio;

namespace {

// Gives WriteControlMessage an awaitable error: being a plain function, it cannot co_return one
// itself.
asio::awaitable<common::Result<void>> failed(common::Error error) { co_return error; }

}  // namespace

ExtenderTransport::ExtenderTransport(std::shared_ptr<transport::WsTransport> ws) : ws_(std::move(ws)) {}

asio::awaitable<common::Result<ControlMessage>> ExtenderTransport::ReadControlMessage() const {
  auto message = co_await ws_->ReadMessage();
  if (!message) co_return message.error();
  co_return DecodeControlMessage(message->type, message->data);
}

asio::awaitable<common::Result<void>> ExtenderTransport::WriteControlMessage(uint8_t code,
                                                                             std::string_view payload) const {
  // The frame is built before the first suspension: `payload` need not outlive it.
  if (payload.size() > std::numeric_limits<uint32_t>::max()) {
    return failed(common::fail("Control message payload too long ({} bytes)", payload.size()));
  }
  // Encoding runs during the call itself, even if the caller awaits the result later; the write
  // owns the finished string.
  return ws_->WriteMessage(transport::BinaryMessage, EncodeControlMessage(code, payload));
}

bool IsUnexpectedExtenderTransportError(const common::Error& error) {
  return !transport::IsOrderlyClose(error);
}

}  // namespace supervisor
