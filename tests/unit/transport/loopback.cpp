/*
 * Runs both ends of a TLS WebSocket connection in one process. Connect() starts serve() for the
 * server end and dials it for the client end; serve() runs the script after the handshakes and
 * reports through a promise, whose future WaitPeers() waits on. CollectPingsSilently() is a script
 * that reads below the WebSocket layer and parses the frames itself, so that no pong goes out.
 */
#include "loopback.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace transport::test {
namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using asio::ip::tcp;

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

// A throwaway self-signed certificate for the server; the client does not check it, as
// certificate checks are not what these tests are about.
void useSelfSignedCertificate(ssl::context& tls) {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("Failed to create the test certificate");
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Naming the subject as issuer makes the certificate self-signed. Signing comes last, because
  // the signature covers the fields set above.
  X509_set_issuer_name(cert.get(), name);
  // The TLS context takes its own references to certificate and key, so both local owners may free
  // theirs on return.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0 ||
      SSL_CTX_use_certificate(tls.native_handle(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls.native_handle(), key.get()) != 1) {
    throw std::runtime_error("Failed to install the test certificate");
  }
}

// Accepts one client and runs `peer` on it. When the peer is done, the connection stays
// open, unanswered, until the client drops it: ending the script is not hanging up.
asio::awaitable<void> serve(tcp::acceptor acceptor, ssl::context& tls, std::shared_ptr<Peer> peer,
                            std::shared_ptr<std::promise<void>> peerDone) {
  try {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await acceptor.async_accept(socket, asio::use_awaitable);
    WsStream ws(std::move(socket), tls);
    co_await ws.next_layer().async_handshake(ssl::stream_base::server, asio::use_awaitable);
    co_await ws.async_accept(asio::use_awaitable);
    co_await (*peer)(ws);
    // Reported before the drain below, or WaitPeers() would block until the client hangs up.
    peerDone->set_value();
    // Reads the TLS layer directly: a WebSocket read would answer pings and close frames.
    for (char chunk[4096];;) {
      auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(chunk), asTuple);
      if (ec) co_return;
    }
  } catch (...) {
    peerDone->set_exception(std::current_exception());
  }
}

asio::awaitable<std::shared_ptr<WsTransport>> dial(ssl::context& tls, tcp::endpoint server) {
  // The pool has several threads; the strand keeps the handlers of this stream from running at the
  // same time.
  WsStream ws(asio::make_strand(co_await asio::this_coro::executor), tls);
  co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
  co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
  co_await ws.async_handshake("127.0.0.1", "/", asio::use_awaitable);
  co_return WsTransport::New(std::move(ws));
}

struct ClientFrame {
  int opcode = 0;
  std::string payload;
  size_t size = 0;  // bytes taken from the stream
};

// Parses one masked client frame from the front of `bytes`, if it is complete.
std::optional<ClientFrame> parseClientFrame(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  size_t length = byte(1) & 0x7f;
  size_t offset = 2;
  // 126 and 127 are markers for a big-endian length in the next 2 or 8 bytes: 300 arrives as 126,
  // 0x01, 0x2c, and (1 << 8) | 44 gives 300.
  if (length >= 126) {
    const size_t lengthBytes = length == 126 ? 2 : 8;
    if (bytes.size() < offset + lengthBytes) return std::nullopt;
    length = 0;
    for (size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | byte(offset + i);
    offset += lengthBytes;
  }
  const size_t maskAt = offset;
  offset += 4;
  // The offset now includes the four mask bytes, so an unmasked frame would be misread. A masked
  // "keepalive" ping needs 2 + 4 + 9 = 15 bytes.
  if (bytes.size() < offset + length) return std::nullopt;
  ClientFrame frame{byte(0) & 0x0f, std::string(bytes.substr(offset, length)), offset + length};
  for (size_t i = 0; i < length; ++i) frame.payload[i] = static_cast<char>(frame.payload[i] ^ bytes[maskAt + i % 4]);
  return frame;
}

}  // namespace

Loopback::Loopback() : serverTls_(ssl::context::tls_server), clientTls_(ssl::context::tls_client) {
  useSelfSignedCertificate(serverTls_);
  clientTls_.set_verify_mode(ssl::verify_none);
}

std::shared_ptr<WsTransport> Loopback::Connect(Peer peer) {
  // A coroutine lambda reaches its captures through the function object, so that object must live
  // on the heap for as long as the script may run.
  auto script = std::make_shared<Peer>(std::move(peer));
  scripts_.push_back(script);
  // Port 0 lets the system pick a free one. The socket listens from here on, so dial() can connect
  // before serve() gets to accept.
  tcp::acceptor acceptor(pool_.context(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto server = acceptor.local_endpoint();
  auto peerDone = std::make_shared<std::promise<void>>();
  peers_.push_back(peerDone->get_future().share());
  asio::co_spawn(asio::make_strand(pool_.context()), serve(std::move(acceptor), serverTls_, script, peerDone), asio::detached);
  return Run(dial(clientTls_, server));
}

void Loopback::WaitPeers() {
  // Rethrows what ended a failed script or handshake; shared futures allow repeated calls.
  for (auto& peer : peers_) peer.get();
}

asio::awaitable<std::vector<std::chrono::steady_clock::time_point>> CollectPingsSilently(WsStream& ws) {
  std::vector<std::chrono::steady_clock::time_point> pings;
  std::string pending;
  char chunk[4096];
  for (;;) {
    auto [ec, n] = co_await ws.next_layer().async_read_some(asio::buffer(chunk), asTuple);
    if (ec) break;
    // A read may end inside a frame or bring several, so the unparsed rest stays in pending for
    // the next round.
    pending.append(chunk, n);
    while (auto frame = parseClientFrame(pending)) {
      if (frame->opcode == PingMessage && frame->payload == "keepalive") {
        pings.push_back(std::chrono::steady_clock::now());
      }
      pending.erase(0, frame->size);
    }
  }
  co_return pings;
}

}  // namespace transport::test
