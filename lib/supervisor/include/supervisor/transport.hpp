#pragma once
// The control connection as the control client sees it: control messages (and plain data
// messages) over one WsTransport, which this object shares and lives exactly as long as.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.hpp"
#include "supervisor/framing.hpp"
#include "transport/ws_transport.hpp"

namespace supervisor {

class ExtenderTransport {
 public:
  explicit ExtenderTransport(std::shared_ptr<transport::WsTransport> ws);

  // Read errors come back unchanged, close errors included (see
  // IsUnexpectedExtenderTransportError).
  boost::asio::awaitable<common::Result<ControlMessage>> ReadControlMessage() const;
  boost::asio::awaitable<common::Result<void>> WriteControlMessage(uint8_t code, std::string_view payload) const;

  common::Result<void> Close() const { return ws_->Close(); }
  void SetKeepalive(std::chrono::nanoseconds interval) const { ws_->SetKeepalive(interval); }
  // See WsTransport::OnPeerClose.
  void OnPeerClose(std::function<void(const common::Error&)> handler) const { ws_->OnPeerClose(std::move(handler)); }

 private:
  std::shared_ptr<transport::WsTransport> ws_;
};

// False only for the peer's close with code 1000 (normal), 1001 (going away) or 1006
// (connection ended without a close frame): endings not worth an error line.
bool IsUnexpectedExtenderTransportError(const common::Error& error);

}  // namespace supervisor
