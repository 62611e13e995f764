/*
 * Checks the byte layout of control messages, a code byte, a four-byte big-endian length and the
 * body, over a real loopback connection. The scripted platform sends nothing until it has read one
 * message, so the test writes first and then makes one read for each scripted reply, in order.
 */
#include "supervisor/transport.hpp"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "loopback.hpp"

namespace supervisor {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::string_literals;
using transport::WsStream;
using transport::asTuple;

// The platform's side: takes one control message, then sends the scripted messages.
struct Platform {
  std::string received;
  std::vector<std::pair<bool, std::string>> toSend;  // (text?, bytes)

  transport::test::Peer peer() {
    return [this](WsStream& ws) -> asio::awaitable<void> {
      beast::flat_buffer buffer;
      auto [ec, n] = co_await ws.async_read(buffer, asTuple);
      // A read error or a text message ends the script with received still empty and no reply
      // sent.
      if (ec || !ws.got_binary()) co_return;
      received = beast::buffers_to_string(buffer.data());
      for (const auto& [text, bytes] : toSend) {
        ws.text(text);
        co_await ws.async_write(asio::buffer(bytes), asTuple);
      }
    };
  }
};

TEST(ExtenderTransport, FramesControlMessagesOnTheWire) {
  transport::test::Loopback loop;
  Platform platform;
  // The s suffix keeps the zero bytes, which would otherwise end the string. The third entry
  // announces 0x0100 = 256 bytes but carries five.
  platform.toSend = {
      {false, "\x25\x00\x00\x00\x02ok"s},
      {true, "\x25\x00\x00\x00\x00"s},
      {false, "\x25\x00\x00\x01\x00short"s},
      {false, "\x20\x00\x00\x00\x00"s},
  };
  ExtenderTransport trans(loop.Connect(platform.peer()));

  ASSERT_TRUE(loop.Run(trans.WriteControlMessage(36, "payload")).ok());
  auto ok = loop.Run(trans.ReadControlMessage());
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(*ok, (ControlMessage{37, "ok"}));
  EXPECT_EQ(loop.Run(trans.ReadControlMessage()).error().message, "Unexpected websocket message type 1");
  EXPECT_EQ(loop.Run(trans.ReadControlMessage()).error().message, "Truncated message");
  // A failed frame costs only that message: the next one reads fine.
  EXPECT_EQ(loop.Run(trans.ReadControlMessage())->code, 32);
  // The script fills received on a pool thread, so it must have returned before the comparison.
  loop.WaitPeers();
  EXPECT_EQ(platform.received, "\x24\x00\x00\x00\x07payload"s);
  EXPECT_TRUE(trans.Close().ok());
}

}  // namespace
}  // namespace supervisor
