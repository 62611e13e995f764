#include "client_fixture.hpp"

#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "pki.hpp"
#include "pki/x509.hpp"
#include "wire.hpp"

namespace control::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;

// ---- ScriptedPeer -------------------------------------------------------------------------

ScriptedPeer::ScriptedPeer(Script script)
    : tls_(asio::ssl::context::tls_server), acceptor_(ioc_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  auto authority = sim::Authority::Generate("Scripted peer CA");
  if (!authority) throw std::runtime_error(authority.error().message);
  auto server = authority->IssueServer({"localhost"}, {"127.0.0.1"});
  if (!server) throw std::runtime_error(server.error().message);
  caPem_ = authority->caPem();
  const std::string certPem = server->certPem(), keyPem = server->keyPem();
  tls_.use_certificate_chain(asio::buffer(certPem));
  tls_.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);

  done_ = std::async(std::launch::async, [this, script = std::move(script)] {
    tcp::socket socket(ioc_);
    acceptor_.accept(socket);
    ServerStream ws(std::move(socket), tls_);
    ws.next_layer().handshake(asio::ssl::stream_base::server);
    ws.accept();
    script(ws);
    // The connection stays open until the client drops it: ending a script is no hang-up.
    try {
      for (;;) {
        beast::flat_buffer buffer;
        ws.read(buffer);
      }
    } catch (const boost::system::system_error&) {
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  if (done_.valid()) done_.wait();
}

std::string ScriptedPeer::Url() const { return "wss://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

bool ScriptedPeer::Finish() {
  try {
    done_.get();
    return true;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "scripted peer: " << e.what();
    return false;
  }
}

std::pair<uint8_t, std::string> ReadFrame(ServerStream& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  auto frame = sim::DecodeFrame(beast::buffers_to_string(buffer.data()));
  if (!frame) throw std::runtime_error("bad frame from client: " + frame.error().message);
  return {frame->code, frame->payload};
}

void WriteFrame(ServerStream& ws, uint8_t code, const std::string& payload) {
  ws.binary(true);
  ws.write(asio::buffer(sim::EncodeFrame(code, payload)));
}

// ---- Parameters ---------------------------------------------------------------------------

ClientParameters Parameters(const std::string& url, const std::string& caPem, CredCache& cache) {
  ClientParameters params;
  params.BaseURL = url;
  params.TrustAnchorCertificate = caPem;
  params.ClientID = "sim-client";
  params.ClientSecret = "sim-secret";
  params.Protocol = "rdp-proxy";
  params.serviceInstance = {"rdp-proxy", "app-1"};
  params.CredCache = &cache;
  return params;
}

std::string CertificateRequest(const std::string& commonName) {
  auto key = sim::GenerateKey();
  if (!key) throw std::runtime_error(key.error().message);
  auto algorithm = pki::GetX509SignatureAlgorithm(**key);
  if (!algorithm) throw std::runtime_error(algorithm.error().message);
  pki::PKIXName subject;
  subject.OrganizationalUnit = {"Olvane ICAP"};
  subject.CommonName = commonName;
  auto csr = pki::CreateCertificateRequest(subject, {}, **key, *algorithm);
  if (!csr) throw std::runtime_error(csr.error().message);
  return *csr;
}

}  // namespace control::test
