#include "service.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "icap/cred_cache.hpp"
#include "local_socket_server.hpp"
#include "logging/logging.hpp"
#include "evaluation/server_params.hpp"

namespace icapd {
namespace asio = boost::asio;

namespace {

void runPool(asio::io_context& io) {
  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
}

}  // namespace

void RunService(bool registerOnly) {
  if (registerOnly) logging::Fatalf("Registration is not yet available in this build");

  // Process-wide state: lives until the process ends.
  icap::CredCache cache;
  cache.InitIcap();
  IcapServerParams serverParams(cache);

  asio::io_context io;
  LocalSocketServer server(io, [&serverParams](const DecodedRequest& request) {
    return serverParams.parse(request.uri, request.headers, request.body);
  });
  server.ListenLocalSocket();
  runPool(io);
  // The io_context only runs out of work if the accept loop ended, which it never does
  // in normal operation.
  logging::Fatalf("Local socket server stopped");
}

}  // namespace icapd
