#pragma once
// Wipes what the WebSocket layer keeps of the messages already read. Beast reads each
// frame through a small fixed buffer inside the stream (about 1.5 KiB) and copies the
// payload out of it, leaving the bytes there until later reads happen to overwrite them:
// the last control message, a password in it, would stay in memory as long as the
// connection lives.

#include "transport/maybe_tls_stream.hpp"

#include <boost/beast/websocket/stream.hpp>

namespace transport {

// Zeroes the part of the stream's read buffer that holds no unread bytes. Call it between
// reads, on the stream's executor: the bytes a read took in ahead of the next message stay.
void wipeConsumedReadBuffer(boost::beast::websocket::stream<MaybeTlsStream>& ws) noexcept;

}  // namespace transport
