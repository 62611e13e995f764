#pragma once
// What the control client tests share besides the common fixtures (tests/support): the
// simulator's client parameters, a certificate request, and a scripted TLS WebSocket peer
// for replies the simulator never sends.

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "control/client.hpp"
#include "support/io_pool.hpp"
#include "support/log_capture.hpp"
#include "support/sim_fixture.hpp"

namespace control::test {

using ServerStream = boost::beast::websocket::stream<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>;
using Script = std::function<void(ServerStream&)>;

// A TLS WebSocket server on 127.0.0.1 that accepts one client and runs `script` on its
// own thread, with blocking calls. Its certificate is signed by CaPem() for 127.0.0.1.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  std::string CaPem() const { return caPem_; }
  std::string Url() const;
  // Waits for the script to return; false when it failed (a broken expectation).
  bool Finish();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string caPem_;
  std::future<void> done_;
};

// Reads one control message: code and payload; throws when the client went away.
std::pair<uint8_t, std::string> ReadFrame(ServerStream& ws);
void WriteFrame(ServerStream& ws, uint8_t code, const std::string& payload);

// Parameters for the simulator's defaults: client id, secret and protocol it accepts.
ClientParameters Parameters(const std::string& url, const std::string& caPem, CredCache& cache);

// A PEM certificate request for `commonName` with a fresh key.
std::string CertificateRequest(const std::string& commonName);

}  // namespace control::test
