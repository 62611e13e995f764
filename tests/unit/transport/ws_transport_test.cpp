#include "transport/ws_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "logging/logging.hpp"
#include "loopback.hpp"
#include "transport/close_error.hpp"
#include "support/captured_stderr.hpp"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Loopback;
using test::Peer;

// Sends back every message with its type until the client says "done" or goes away.
asio::awaitable<void> echo(WsStream& ws) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, asTuple);
    if (ec) co_return;
    ws.text(ws.got_text());
    co_await ws.async_write(buffer.data(), asTuple);
  }
}

// Reads until the connection fails or the client says "done"; keeps every message, the
// time of every ping and the read error.
// The vectors are read once the peer has returned; pingCount at any time.
struct Recorder {
  std::vector<Message> messages;
  std::vector<Clock::time_point> pings;
  std::atomic<size_t> pingCount = 0;
  boost::system::error_code error;

  Peer peer() {
    return [this](WsStream& ws) -> asio::awaitable<void> {
      ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::ping) return;
        pings.push_back(Clock::now());
        ++pingCount;
      });
      for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, asTuple);
        if (ec) {
          error = ec;
          co_return;
        }
        messages.push_back(
            {ws.got_text() ? TextMessage : BinaryMessage, secret::Bytes(beast::buffers_to_string(buffer.data()))});
        if (messages.back().data == "done") co_return;
      }
    };
  }
};

class WsTransportTest : public testing::Test {
 protected:
  // Starts a read on the pool that ends when the connection does.
  std::future<common::Result<Message>> startRead(const std::shared_ptr<WsTransport>& t) {
    return loop.Start(t->ReadMessage());
  }

  Loopback loop;
};

TEST_F(WsTransportTest, MessagesTravelWholeBothWays) {
  auto t = loop.Connect(echo);
  const struct {
    int type;
    std::string data;
  } cases[] = {
      {BinaryMessage, ""},
      {BinaryMessage, std::string("\0\x01\xff", 3)},
      {TextMessage, "hello"},
      {BinaryMessage, std::string(300'000, 'x')},  // many TLS records and reads
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(loop.Run(t->WriteMessage(c.type, c.data)).ok());
    auto got = loop.Run(t->ReadMessage());
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->data, c.data);
  }
  EXPECT_TRUE(t->Close().ok());
}

TEST_F(WsTransportTest, ConcurrentWritersNeverInterleave) {
  Recorder peer;
  auto t = loop.Connect(peer.peer());

  constexpr int kWriters = 4, kMessages = 40, kPings = 40;
  // Each writer tells how its writes went: empty when all went out.
  auto writer = [](std::shared_ptr<WsTransport> t, int id) -> asio::awaitable<std::string> {
    for (int i = 0; i < kMessages; ++i) {
      // Large enough to need several writes of the socket each.
      std::string message = fmt::format("{}:{}:", id, i) + std::string(50'000, static_cast<char>('a' + id));
      auto sent = co_await t->WriteMessage(BinaryMessage, std::move(message));
      if (!sent) co_return sent.error().message;
    }
    co_return "";
  };
  // Pings, as the keepalive sends them, go through the same lock.
  auto pinger = [](std::shared_ptr<WsTransport> t) -> asio::awaitable<std::string> {
    for (int i = 0; i < kPings; ++i) {
      auto sent = co_await t->WriteMessage(PingMessage, "keepalive");
      if (!sent) co_return sent.error().message;
    }
    co_return "";
  };
  std::vector<std::future<std::string>> writers;
  for (int id = 0; id < kWriters; ++id) writers.push_back(loop.Start(writer(t, id)));
  writers.push_back(loop.Start(pinger(t)));
  for (auto& w : writers) {
    // A broken lock shows as lost or stuck writes rather than a clean error.
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready) << "writes stuck";
    EXPECT_EQ(w.get(), "");
  }
  ASSERT_TRUE(loop.Run(t->WriteMessage(TextMessage, "done")).ok());
  loop.WaitPeers();
  EXPECT_TRUE(t->Close().ok());

  EXPECT_EQ(peer.pings.size(), size_t{kPings});
  ASSERT_EQ(peer.messages.size(), size_t{kWriters * kMessages + 1});
  std::vector<int> next(kWriters, 0);
  for (size_t k = 0; k + 1 < peer.messages.size(); ++k) {
    const std::string m(peer.messages[k].data.view());
    int id = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "%d:%d:", &id, &i), 2) << "message " << k;
    ASSERT_TRUE(id >= 0 && id < kWriters);
    EXPECT_EQ(i, next[id]++) << "writer " << id;
    const auto body = m.substr(m.find(':', m.find(':') + 1) + 1);
    EXPECT_EQ(body, std::string(50'000, static_cast<char>('a' + id))) << "message " << k;
  }
}

TEST_F(WsTransportTest, PeerClosingSurfacesItsCode) {
  const struct {
    const char* name;
    std::function<asio::awaitable<void>(WsStream&)> close;
    uint16_t code;
    bool orderly;
  } cases[] = {
      {"normal", [](WsStream& ws) -> asio::awaitable<void> { co_await ws.async_close(1000, asTuple); }, 1000, true},
      {"going away", [](WsStream& ws) -> asio::awaitable<void> { co_await ws.async_close(1001, asTuple); }, 1001, true},
      {"server error", [](WsStream& ws) -> asio::awaitable<void> { co_await ws.async_close(1011, asTuple); }, 1011, false},
      {"no code", [](WsStream& ws) -> asio::awaitable<void> { co_await ws.async_close(websocket::close_code::none, asTuple); }, 1005, false},
      {"no close frame", [](WsStream& ws) -> asio::awaitable<void> {
         beast::get_lowest_layer(ws).close();
         co_return;
       }, 1006, true},
  };
  for (const auto& c : cases) {
    auto t = loop.Connect(c.close);
    auto got = loop.Run(t->ReadMessage());
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(CloseCodeOf(got.error()), c.code) << c.name << ": " << got.error().message;
    EXPECT_EQ(IsOrderlyClose(got.error()), c.orderly) << c.name;
    (void)t->Close();
  }
}

TEST_F(WsTransportTest, CloseDropsTheConnectionWithoutACloseFrame) {
  Recorder peer;
  auto t = loop.Connect(peer.peer());
  auto pending = startRead(t);
  ASSERT_TRUE(loop.Run(t->WriteMessage(BinaryMessage, "first")).ok());

  EXPECT_TRUE(t->Close().ok());
  loop.WaitPeers();
  // The peer saw the message, then the connection end, but no close frame.
  ASSERT_EQ(peer.messages.size(), 1u);
  EXPECT_TRUE(peer.error);
  EXPECT_NE(peer.error, websocket::error::closed) << peer.error.message();

  // The pending read fails, and so does everything after, with an error that is not a close.
  auto read = pending.get();
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(CloseCodeOf(read.error())) << read.error().message;
  auto write = loop.Run(t->WriteMessage(BinaryMessage, "late"));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), read.error());
  EXPECT_FALSE(t->Close().ok());  // already closed, and it does not block
}

// Polls until `done` holds or `timeout` has passed.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  for (const auto end = Clock::now() + timeout; !done(); std::this_thread::sleep_for(10ms))
    if (Clock::now() > end) return false;
  return true;
}

TEST_F(WsTransportTest, KeepalivePingsAnAnsweringPeerUntilStopped) {
  Recorder peer;
  auto t = loop.Connect(peer.peer());
  auto reading = startRead(t);  // pongs are seen only while someone reads
  // A pong may be late by nearly a whole interval before the peer counts as silent: room
  // for a machine loaded with sanitizer builds and parallel tests.
  constexpr auto kTimeout = 1s, kHalf = kTimeout / 2;

  const auto start = Clock::now();
  t->SetKeepalive(kTimeout);
  // Five pings take the connection past the two intervals after which a silent peer is
  // dropped.
  ASSERT_TRUE(eventually([&] { return peer.pingCount >= 5; }, 60s)) << peer.pingCount << " pings";
  EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout) << "connection dropped";
  t->SetKeepalive(0ns);
  ASSERT_TRUE(loop.Run(t->WriteMessage(TextMessage, "done")).ok());
  loop.WaitPeers();
  const auto pings = peer.pings;

  // The peer stops reading now, so it answers nothing more; a running keepalive would drop
  // the connection within one and a half intervals, a stopped one never does.
  EXPECT_EQ(reading.wait_for(2 * kTimeout), std::future_status::timeout) << "dropped after keepalive stopped";
  ASSERT_GE(pings.size(), 5u);
  // One ping per half interval, never sooner (a late one may be followed closely by the next).
  for (size_t k = 0; k < pings.size(); ++k) EXPECT_GE(pings[k] - start, (k + 1) * kHalf) << "ping " << k + 1;
  (void)t->Close();
  EXPECT_FALSE(reading.get().ok());
}

TEST_F(WsTransportTest, KeepaliveDropsASilentPeerAfterThreeUnansweredPings) {
  std::vector<Clock::time_point> pings;
  auto t = loop.Connect([&pings](WsStream& ws) -> asio::awaitable<void> { pings = co_await test::CollectPingsSilently(ws); });
  auto reading = startRead(t);
  constexpr auto kTimeout = 200ms, kHalf = kTimeout / 2;
  logging::SetLoggingLevel("INFO");

  testing::internal::CaptureStderr();
  const auto start = Clock::now();
  t->SetKeepalive(kTimeout);
  // Generous: the drop is due at 4H; only a stalled machine takes seconds more.
  const bool dropped = reading.wait_for(4 * kHalf + 5s) == std::future_status::ready;
  const auto droppedAt = Clock::now();
  const std::string log = support::capturedStderr();

  ASSERT_TRUE(dropped);
  EXPECT_FALSE(reading.get().ok());
  EXPECT_GE(droppedAt - start, 4 * kHalf);
  EXPECT_THAT(log, testing::HasSubstr("[INFO] Keepalive handler closing connection"));
  loop.WaitPeers();
  ASSERT_EQ(pings.size(), 3u);
  for (size_t k = 0; k < pings.size(); ++k) EXPECT_GE(pings[k] - start, (k + 1) * kHalf) << "ping " << k + 1;
}

// A peer that stops reading, with a small receive buffer: a large message cannot be
// written. The write fails at the write deadline and takes the connection with it; with a
// keepalive running, its silence check drops the peer on its own schedule, although its
// pings wait behind that write.
TEST_F(WsTransportTest, AWriteThatMakesNoProgressDropsTheConnection) {
  const Peer stopsReading = [](WsStream& ws) -> asio::awaitable<void> {
    beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::receive_buffer_size(4096));
    asio::steady_timer hold(co_await asio::this_coro::executor, 40s);
    co_await hold.async_wait(asTuple);  // ended early when the pool stops
  };
  const std::string large(16 << 20, 'x');
  constexpr auto kWriteTimeout = 10s;
  const struct {
    std::chrono::nanoseconds keepalive;
    Clock::duration earliest, latest;
  } cases[] = {
      {0ns, kWriteTimeout - 500ms, kWriteTimeout + 10s},
      {1s, 1s, kWriteTimeout - 1s},  // dropped at twice the keepalive timeout
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keepalive.count());
    auto t = loop.Connect(stopsReading);
    auto reading = startRead(t);
    const auto start = Clock::now();
    t->SetKeepalive(c.keepalive);
    auto written = loop.Run(t->WriteMessage(BinaryMessage, large));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(written.ok());
    if (c.keepalive == 0ns) {
      EXPECT_EQ(written.error().message, "write: no progress within 10s");
    }
    EXPECT_GE(took, c.earliest);
    EXPECT_LE(took, c.latest);
    EXPECT_EQ(reading.wait_for(5s), std::future_status::ready) << "the read ends with the connection";
    EXPECT_FALSE(reading.get().ok());
  }
}

}  // namespace
}  // namespace transport
