#include "service.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "local_socket_server.hpp"
#include "logging/logging.hpp"

namespace icapd {
namespace asio = boost::asio;

namespace {

// Until the evaluation is wired in, every well-formed request is left unchanged.
asio::awaitable<std::string> leaveUnchanged(const DecodedRequest&) { co_return std::string(); }

void runPool(asio::io_context& io) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
}

}  // namespace

void RunService(bool registerOnly) {
  if (registerOnly) logging::Fatalf("Registration is not yet available in this build");

  asio::io_context io;
  LocalSocketServer server(io, leaveUnchanged);
  server.ListenLocalSocket();
  runPool(io);
  // The io_context only runs out of work if the accept loop ended, which it never does
  // in normal operation.
  logging::Fatalf("Local socket server stopped");
}

}  // namespace icapd
