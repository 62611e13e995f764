// Opening a control connection: through an HTTP proxy (a CONNECT tunnel, then TLS and the
// WebSocket upgrade inside it) and within the handshake's time limit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include "client_fixture.hpp"
#include "https/tls_config.hpp"
#include "control/ws_dialer.hpp"
#include "pki/x509.hpp"
#include "support/silent_name_server.hpp"

namespace control {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Accepts one client, answers its CONNECT with 200 and relays bytes both ways.
class ConnectProxy {
 public:
  ConnectProxy() : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() { thread_.join(); }

  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  // The head of the CONNECT request as it arrived; read once the dial is over.
  const std::string& Request() const { return request_; }

 private:
  void serve() {
    try {
      tcp::socket client(ioc_);
      acceptor_.accept(client);
      asio::streambuf head;
      const size_t size = asio::read_until(client, head, "\r\n\r\n");
      request_.assign(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<long>(size));
      const auto target = request_.substr(8, request_.find(' ', 8) - 8);  // after "CONNECT "
      const auto colon = target.rfind(':');
      tcp::socket upstream(ioc_);
      upstream.connect(tcp::endpoint(asio::ip::make_address(target.substr(0, colon)),
                                     static_cast<uint16_t>(std::stoi(target.substr(colon + 1)))));
      asio::write(client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")));
      std::thread up([&] { relay(client, upstream); });
      relay(upstream, client);
      up.join();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "proxy: " << e.what();
    }
  }

  static void relay(tcp::socket& from, tcp::socket& to) {
    char chunk[4096];
    boost::system::error_code ec;
    for (;;) {
      const size_t n = from.read_some(asio::buffer(chunk), ec);
      if (ec || asio::write(to, asio::buffer(chunk, n), ec) != n || ec) break;
    }
    to.shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::string request_;
  std::thread thread_;
};

TEST(ProxyTunnel, DialsThroughTheProxyWithItsCredentials) {
  support::EmbeddedPlatform platform;
  support::IoPool pool;
  ConnectProxy proxy;
  auto tls = https::TLSConfigWithRoots(pki::ParseCertificatesPEM(platform.caPem()), false);
  ASSERT_TRUE(tls.ok());

  DialSettings settings;
  settings.TLS = tls->Context;
  const std::string proxyUrl = "http://user:pa%3Ass@127.0.0.1:" + std::to_string(proxy.Port());
  settings.Proxy = [proxyUrl](boost::urls::url_view) -> common::Result<std::optional<boost::urls::url>> {
    return std::optional<boost::urls::url>(*boost::urls::parse_uri(proxyUrl));
  };
  settings.Headers = {{"Cookie", "LB=tunnelled"}};
  {
    auto dialed = pool.run(DialWebSocket(platform.controlUrl(), settings));
    ASSERT_TRUE(dialed.ok()) << dialed.error().message;
  }  // hanging up ends the relay

  const auto authority = platform.controlUrl().substr(6, platform.controlUrl().find('/', 6) - 6);  // after "wss://"
  EXPECT_THAT(proxy.Request(), testing::StartsWith("CONNECT " + authority + " HTTP/1.1\r\n"));
  EXPECT_THAT(proxy.Request(), testing::HasSubstr("Proxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n"));
  auto state = platform.control().state();
  ASSERT_TRUE(state.ok());
  const auto& cookies = state->at("cookies").as_array();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].as_object().at("cookie"), "LB=tunnelled");
}

TEST(DialTimeLimit, APeerThatNeverAnswersTheTlsHelloRunsOutOfTime) {
  support::IoPool pool;
  asio::io_context ioc;
  tcp::acceptor silent(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));  // the kernel accepts
  auto tls = https::TLSConfigWithRoots({}, false);
  ASSERT_TRUE(tls.ok());
  DialSettings settings;
  settings.TLS = tls->Context;
  settings.HandshakeTimeout = std::chrono::milliseconds(200);
  const std::string url = "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/";
  auto dialed = pool.run(DialWebSocket(url, settings));
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error().message, "Failed to dial " + url + ": handshake timed out after 200ms");
}

TEST(DialTimeLimit, ANameServerThatNeverAnswersRunsOutOfTime) {
  support::SilentNameServer dns;
  auto tls = https::TLSConfigWithRoots({}, false);
  ASSERT_TRUE(tls.ok());
  DialSettings settings;
  settings.TLS = tls->Context;
  settings.HandshakeTimeout = std::chrono::milliseconds(500);
  settings.Proxy = [](boost::urls::url_view) {
    return common::Result<std::optional<boost::urls::url>>(std::optional<boost::urls::url>{});
  };
  const std::string url = "wss://platform.olvane.test/rdp-proxy";
  std::optional<common::Result<DialedConnection>> dialed;
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(dns.runInside([&] {
    // Run here, so that the look-up starts from a thread that sees the silent server.
    asio::io_context ioc;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { dialed.emplace(co_await DialWebSocket(url, settings)); },
                   asio::detached);
    ioc.run();
    took = std::chrono::steady_clock::now() - start;
  }));
  ASSERT_TRUE(dialed.has_value());
  ASSERT_FALSE(dialed->ok());
  EXPECT_EQ(dialed->error().message, "Failed to dial " + url + ": handshake timed out after 500ms");
  // Far below the 30 s the silent server holds each look-up, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GT(dns.queries(), 0) << "the look-up went to the silent name server";
}

}  // namespace
}  // namespace control
