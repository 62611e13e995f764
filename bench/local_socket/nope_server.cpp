// The floor for the local socket benchmark: a Unix-socket server that does nothing but
// read each connection to end of stream and answer "NOPE", on the same Asio runtime and
// thread count as the daemon.
//
//   nope_server <socket>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "localframe/localframe.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;

asio::awaitable<void> serve(stream_protocol::socket s) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  co_await asio::async_write(s, asio::buffer(localframe::kNopeReply), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> acceptLoop(stream_protocol::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(s)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::signal(SIGPIPE, SIG_IGN);
  std::filesystem::remove(argv[1]);
  asio::io_context io;
  stream_protocol::acceptor acceptor(io, stream_protocol::endpoint(argv[1]));
  asio::co_spawn(io, acceptLoop(acceptor), asio::detached);
  unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
}
