#pragma once
// The layer below a control WebSocket: TLS over TCP, or, for a "ws://" endpoint of a test
// platform, TCP alone. It is a TLS stream in both cases, so that everything built on the
// stream has one type; without TLS, reads, writes and the closing handshake go straight
// to the TCP stream and the TLS object is never used.

#include <cstddef>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace transport {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

class MaybeTlsStream : public TlsStream {
 public:
  using TlsStream::TlsStream;

  // From now on the stream carries plain TCP. Call before any I/O.
  void withoutTls() { plain_ = true; }
  bool encrypted() const { return !plain_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return onActiveLayer(buffers, std::forward<Token>(token),
                         [](auto& layer, const MutableBuffers& b, auto handler) { layer.async_read_some(b, std::move(handler)); });
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return onActiveLayer(buffers, std::forward<Token>(token),
                         [](auto& layer, const ConstBuffers& b, auto handler) { layer.async_write_some(b, std::move(handler)); });
  }

 private:
  // Starts `operation` on the TCP stream without TLS, else on the TLS stream.
  template <class Buffers, class Token, class Operation>
  auto onActiveLayer(const Buffers& buffers, Token&& token, Operation operation) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, operation](auto handler, const Buffers& b) {
          if (plain_)
            operation(next_layer(), b, std::move(handler));
          else
            operation(static_cast<TlsStream&>(*this), b, std::move(handler));
        },
        token, buffers);
  }

  bool plain_ = false;
};

// The WebSocket closing handshake ends TLS first only where there is TLS. Found by
// argument-dependent lookup, and preferred over the TLS stream's own as the exact match.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, MaybeTlsStream& stream, TeardownHandler&& handler) {
  if (stream.encrypted())
    boost::beast::async_teardown(role, static_cast<TlsStream&>(stream), std::forward<TeardownHandler>(handler));
  else
    boost::beast::websocket::async_teardown(role, stream.next_layer().socket(), std::forward<TeardownHandler>(handler));
}

inline void teardown(boost::beast::role_type role, MaybeTlsStream& stream, boost::system::error_code& ec) {
  if (stream.encrypted())
    boost::beast::teardown(role, static_cast<TlsStream&>(stream), ec);
  else
    boost::beast::websocket::teardown(role, stream.next_layer().socket(), ec);
}

}  // namespace transport
