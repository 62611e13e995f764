#include "transport/read_buffer_wipe.hpp"

#include <boost/beast/core/buffers_range.hpp>

#include "secret/bytes.hpp"

namespace transport {
namespace {

using WsStream = boost::beast::websocket::stream<MaybeTlsStream>;

// Beast offers no way to reach the stream's read buffer. An explicit instantiation may
// name a private member, and a friend function defined in it hands the member pointer
// out; nothing else here names a private part of the stream. The buffer itself is a
// public member of the stream's state.
struct StreamState {
  friend auto streamStateOf(StreamState);
};

template <auto Member>
struct ExposeStreamState {
  friend auto streamStateOf(StreamState) { return Member; }
};

template struct ExposeStreamState<&WsStream::impl_>;

}  // namespace

void wipeConsumedReadBuffer(WsStream& ws) noexcept {
  const auto& state = ws.*streamStateOf(StreamState{});
  if (!state) return;
  auto& buffer = state->rd_buf;
  // prepare() spans every byte that holds no unread data (it wraps round the circular
  // buffer, hence possibly two pieces); the unread bytes are left alone.
  for (const auto piece : boost::beast::buffers_range(buffer.prepare(buffer.max_size() - buffer.size())))
    secret::wipe(piece.data(), piece.size());
  buffer.commit(0);
}

}  // namespace transport
