// The metrics server on loopback: the page at /metrics with the format's content type,
// rendered at each request; 404 for anything else; a bounded number of connections at once.

#include "metrics/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "metrics/exposition.hpp"

namespace metrics {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

http::response<http::string_body> get(const asio::ip::tcp::endpoint& at, http::verb verb, const std::string& target) {
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(at);
  http::request<http::string_body> request(verb, target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response;
}

TEST(HttpServer, ServesThePageAtMetricsOnly) {
  asio::io_context io;
  int renders = 0;
  HttpServer server(io, [&] { return "olvane_up " + std::to_string(++renders) + "\n"; });
  ASSERT_TRUE(server.listen({asio::ip::make_address("127.0.0.1"), 0}).ok());
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });

  const auto at = server.local();
  auto first = get(at, http::verb::get, "/metrics");
  EXPECT_EQ(first.result(), http::status::ok);
  EXPECT_EQ(first[http::field::content_type], kContentType);
  EXPECT_EQ(first.body(), "olvane_up 1\n");
  EXPECT_EQ(get(at, http::verb::get, "/metrics?x=1").body(), "olvane_up 2\n") << "rendered anew for each scrape";
  EXPECT_EQ(get(at, http::verb::get, "/").result(), http::status::not_found);
  EXPECT_EQ(get(at, http::verb::post, "/metrics").result(), http::status::not_found);
  EXPECT_EQ(renders, 2);

  HttpServer busy(io, [] { return std::string(); });
  const auto taken = busy.listen(at);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message, "listen tcp 127.0.0.1:" + std::to_string(at.port()) + ": Address already in use");

  work.reset();
  io.stop();
  runner.join();
}

// Silent clients take at most 16 connections: a scrape beyond them waits in the listen
// queue, and is served as soon as one of them goes.
TEST(HttpServer, ServesABoundedNumberOfConnectionsAtOnce) {
  asio::io_context io;
  HttpServer server(io, [] { return std::string("olvane_up 1\n"); });
  ASSERT_TRUE(server.listen({asio::ip::make_address("127.0.0.1"), 0}).ok());
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  const auto at = server.local();

  asio::io_context clients;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 16; ++i) silent.emplace_back(clients).connect(at);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // all taken by the server
  auto scrape = std::async(std::launch::async, [&] { return get(at, http::verb::get, "/metrics").result(); });
  EXPECT_EQ(scrape.wait_for(std::chrono::seconds(1)), std::future_status::timeout) << "served beyond the bound";
  silent.front().close();
  ASSERT_EQ(scrape.wait_for(std::chrono::seconds(8)), std::future_status::ready) << "not served once one went";
  EXPECT_EQ(scrape.get(), http::status::ok);

  silent.clear();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace metrics
