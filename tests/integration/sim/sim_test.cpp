// The platform simulator seen from outside, as the daemon will see it: a TLS WebSocket
// peer that verifies the simulator's certificate, HTTPS and HTTP document fetches, and
// the command interface.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <future>

#include "documents.hpp"
#include "control/protocol.hpp"
#include "support/sim_fixture.hpp"
#include "wire.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// One deleter with an overload per OpenSSL type, so Owned<T> calls the matching free function by
// the pointer's type. An Owned of a further type needs its own overload here or it won't compile.
// The CRL_DIST_POINTS overload also serves STACK_OF(DIST_POINT), which is the same type.
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(CRL_DIST_POINTS* p) const { CRL_DIST_POINTS_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, X509Free>;

// Parses the first certificate in the text and gives null when none can be read, so callers have
// to check the result. The BIO reads from pem's memory without copying, which is fine because pem
// outlives it here.
Owned<X509> pemCert(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Builds a PEM signing request around a new RSA key. The key is freed on return, so a certificate
// issued from the request can be inspected but not used to serve TLS.
std::string certRequest(const std::string& commonName) {
  Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
  Owned<X509_REQ> req(X509_REQ_new());
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // The first -1 lets OpenSSL measure the string, the second appends the entry, and 0 starts a new
  // name component. The subject therefore reads OU first, then CN.
  X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Olvane ICAP"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  // The signature covers the subject and the public key, so both must be in place before this
  // call.
  X509_REQ_sign(req.get(), key.get(), EVP_sha256());
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  char* data = nullptr;
  // data points into the BIO's own buffer; the return statement copies it before the BIO is freed.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Trusts nothing but caPem, since the system's roots are not loaded. This checks the chain alone;
// each stream adds its own host name check before its handshake.
asio::ssl::context clientTls(const std::string& caPem) {
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(caPem));
  tls.set_verify_mode(asio::ssl::verify_peer);
  return tls;
}

// The daemon's end of a control connection, reduced to what the tests need.
class ControlPeer {
 public:
  // Connects, completes TLS and upgrades to WebSocket, all blocking, so a constructed peer is
  // ready to send. A step that fails throws out of the constructor.
  ControlPeer(const support::SimProcess& platform, const std::string& path, const std::string& cookie = {})
      : tls_(clientTls(platform.caPem())), ws_(io_, tls_) {
    auto& tcpLayer = beast::get_lowest_layer(ws_);
    tcpLayer.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), platform.ports().control));
    ws_.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    ws_.next_layer().handshake(asio::ssl::stream_base::client);
    // The decorator runs while the upgrade request is being built, so it has to be installed
    // before ws_.handshake. It is stored in the stream, hence the captured copy of cookie.
    ws_.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& request) {
      if (!cookie.empty()) request.set(http::field::cookie, cookie);
    }));
    ws_.handshake(handshakeResponse_, "127.0.0.1", path);
    // Stays in force for every later write; text messages would have to be valid UTF-8, which an
    // encoded frame need not be.
    ws_.binary(true);
  }

  std::string setCookie() const { return std::string(handshakeResponse_[http::field::set_cookie]); }

  // ASSERT_TRUE needs a function returning void, and leaves it before a failed frame would be
  // dereferenced.
  template <class Record>
  void send(std::uint8_t code, const Record& record) {
    auto frame = sim::EncodeMessage(code, record);
    ASSERT_TRUE(frame.ok());
    ws_.write(asio::buffer(*frame));
  }

  // Blocks for one whole message and decodes it as Record. Because it returns a value it can only
  // use EXPECT checks: an unexpected code is reported, yet the payload is still unmarshalled. A
  // connection that ends while waiting makes read throw.
  template <class Record>
  Record receive(std::uint8_t expectedCode) {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    auto frame = sim::DecodeFrame(beast::buffers_to_string(buffer.data()));
    Record record;
    EXPECT_TRUE(frame.ok());
    if (!frame) return record;
    EXPECT_EQ(frame->code, expectedCode) << control::MessageName(frame->code);
    EXPECT_TRUE(wire::Unmarshal(frame->payload, record).ok());
    return record;
  }

  // Takes the next message on the connection as the reply, so nothing else may be pending. Tests
  // that don't look at certificates leave csr out.
  control::RegistrationReply registration(const std::string& secret, const std::string& csr = {}) {
    send(control::MSG_REGISTER, control::RegistrationRequest{control::PROTOCOL_VERSION, "sim-client", secret, "rdp-proxy", csr});
    return receive<control::RegistrationReply>(control::MSG_REGISTER_REPLY);
  }

  // Reads until the connection ends; the error that ended it.
  beast::error_code readUntilEnd() {
    beast::error_code ec;
    // Messages that arrive before the end are dropped with their buffer. A close frame ends the
    // loop with websocket::error::closed, a lost connection with some other error.
    while (!ec) {
      beast::flat_buffer buffer;
      ws_.read(buffer, ec);
    }
    return ec;
  }
  // Filled in from the peer's close frame, so it has meaning only after readUntilEnd returned
  // websocket::error::closed.
  int closeCode() const { return static_cast<int>(ws_.reason().code); }

  // The caller chooses the id, and the reply is expected to carry it back. Calls on one peer wait
  // for their answer, so ids may repeat between calls.
  control::ResolveSessionReply resolve(const std::string& id, const std::string& session, const std::string& rand) {
    send(control::MSG_RESOLVE_SESSION, control::ResolveSessionRequest{control::PROTOCOL_VERSION, id, session, rand});
    return receive<control::ResolveSessionReply>(control::MSG_RESOLVE_SESSION_REPLY);
  }

 private:
  // Declaration order matters: ws_ is built from io_ and tls_, so they come first and are
  // destroyed after it.
  asio::io_context io_;
  asio::ssl::context tls_;
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
  websocket::response_type handshakeResponse_;
};

// setCookie holds the whole header value, attributes included, and is empty when the response has
// none.
struct Fetched {
  unsigned status = 0;
  std::string body;
  std::string setCookie;
};

// One GET on a fresh connection; over TLS with the simulator's CA when `caPem` is set.
Fetched fetch(std::uint16_t port, const std::string& target, const std::string& caPem, const std::string& cookie = {}) {
  asio::io_context io;
  // 11 is Beast's notation for HTTP/1.1.
  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::connection, "close");
  if (!cookie.empty()) request.set(http::field::cookie, cookie);
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
  // The two branches differ in stream type, so the exchange is written out in each; only the TLS
  // one adds the certificate checks and the handshake.
  if (caPem.empty()) {
    beast::tcp_stream stream(io);
    stream.connect(endpoint);
    http::write(stream, request);
    http::read(stream, buffer, response);
  } else {
    auto tls = clientTls(caPem);
    beast::ssl_stream<beast::tcp_stream> stream(io, tls);
    beast::get_lowest_layer(stream).connect(endpoint);
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    stream.handshake(asio::ssl::stream_base::client);
    http::write(stream, request);
    http::read(stream, buffer, response);
  }
  return {response.result_int(), response.body(), std::string(response[http::field::set_cookie])};
}

// Only the key and password vary. Address is fixed because the first test expects it back from a
// resolve.
model::WebServiceObject webService(const std::string& rand, const std::string& password) {
  model::WebServiceObject s;
  s.RandomKey = rand;
  s.Address = "https://app.example";
  s.LoginRequestUrl = "https://app.example/login";
  s.LoginRequestPasswordProperty = "password";
  s.Password = password;
  return s;
}

// Announces through the command interface while the peer acknowledges, as the daemon does.
control::WebConnectionRequest announceTo(ControlPeer& peer, const sim::Control& control, const sim::Announcement& a) {
  // Runs on a second thread because this one has to read the request and answer it. Capturing by
  // reference is sound: the future is waited for before the function returns, and its destructor
  // waits too if receive throws.
  auto acknowledged = std::async(std::launch::async, [&] { return control.announce(a); });
  auto request = peer.receive<control::WebConnectionRequest>(control::MSG_WEB_CONNECTION);
  peer.send(control::MSG_WEB_CONNECTION_REPLY, control::WebConnectionReply{control::PROTOCOL_VERSION, request.ID, ""});
  auto result = acknowledged.get();
  EXPECT_TRUE(result.ok()) << (result ? "" : result.error().message);
  return request;
}

// Walks one client from refusal to resolve on a single simulator. The counts and indexes checked
// at the end depend on every earlier step, so adding a registration or resolve changes them.
TEST(Simulator, RegistersSignsAnnouncesAndResolves) {
  support::SimProcess platform;
  ASSERT_TRUE(platform.ready()) << platform.error();
  auto control = platform.control();

  {
    // The inner scope closes this connection before the real peer connects. The refused attempt
    // still shows up in the registrations counted below.
    ControlPeer intruder(platform, "/rdp-proxy");
    auto refused = intruder.registration("wrong-secret");
    EXPECT_FALSE(refused.Success);
    EXPECT_EQ(refused.Message, "Invalid client credentials");
  }

  ControlPeer peer(platform, "/rdp-proxy");
  auto reply = peer.registration("sim-secret", certRequest("proxy/host7"));
  ASSERT_TRUE(reply.Success) << reply.Message;
  EXPECT_EQ(reply.Version, control::PROTOCOL_VERSION);
  auto issued = pemCert(reply.Cert);
  auto ca = pemCert(platform.caPem());
  ASSERT_TRUE(issued && ca);
  EXPECT_EQ(X509_cmp(pemCert(reply.CA).get(), ca.get()), 0);
  // Checks the signature against the CA's key and nothing else, such as dates. Errors are
  // negative, so the result is compared with 1 and not merely tested for non-zero. The key is
  // borrowed from ca.
  EXPECT_EQ(X509_verify(issued.get(), X509_get0_pubkey(ca.get())), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(issued.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "proxy/host7");
  ASSERT_TRUE(control.waitForRegistered(1).ok());

  // Later tests use the last two fields to pick an instance and a service path; a single
  // connection is open here, so they stay empty.
  auto announced = announceTo(peer, control, {"s1", {webService("RND-1", "hunter2"), webService("RND-2", "pw2")}, "", ""});
  EXPECT_EQ(announced.Version, control::PROTOCOL_VERSION);
  EXPECT_EQ(announced.SessionID, "s1");
  ASSERT_EQ(announced.WebServiceObject.size(), 2u);
  EXPECT_EQ(announced.WebServiceObject[1].RandomKey, "RND-2");
  EXPECT_EQ(announced.WebServiceObject[1].Password, "") << "passwords travel only in resolve replies";

  // Asks for the second service, so an answer that simply took the first one would fail.
  auto resolved = peer.resolve("00000001", "s1", "RND-2");
  EXPECT_EQ(resolved.ID, "00000001");
  EXPECT_EQ(resolved.WebServiceObject.RandomKey, "RND-2");
  EXPECT_EQ(resolved.WebServiceObject.Address, "https://app.example");
  EXPECT_EQ(resolved.WebServiceObject.Password, "pw2");

  // Set after the good resolve so that only the next one is spoiled. The reply still carries the
  // right ID, which leaves RandomKey as the sign of the mismatch.
  ASSERT_TRUE(control.misbehave({{"resolve", "wrong_key"}}).ok());
  auto wrong = peer.resolve("00000002", "s1", "RND-1");
  EXPECT_EQ(wrong.ID, "00000002");
  EXPECT_NE(wrong.WebServiceObject.RandomKey, "RND-1");

  auto state = control.state();
  ASSERT_TRUE(state.ok());
  // Two: the refused intruder and the accepted peer.
  EXPECT_EQ(state->at("registrations").as_array().size(), 2u);
  // Index 1 is the second resolve. The log holds the key that was asked for, RND-1, not the one
  // sent back.
  EXPECT_EQ(state->at("resolves").as_array().at(1).at("rand").as_string(), "RND-1");
}

TEST(Simulator, ServesCaListAndRevocationLists) {
  support::SimProcess platform;
  ASSERT_TRUE(platform.ready()) << platform.error();
  auto control = platform.control();
  const std::string caPem = platform.caPem();
  auto ca = pemCert(caPem);

  auto list = fetch(platform.ports().https, "/authorizer/api/v1/icap/cas", caPem);
  ASSERT_EQ(list.status, 200u);
  auto entry = json::parse(list.body).as_array().at(0).as_object();
  EXPECT_EQ(entry.at("id").as_string(), "1");
  // Base64 turns four characters into three bytes, so a buffer as long as the text is large
  // enough.
  std::string der(entry.at("x509_certificate").as_string().size(), '\0');
  // EVP_DecodeBlock counts padding as zero bytes: 1000 characters ending in two pad signs give
  // 750, though only 748 are data. The surplus does no harm, since d2i_X509 takes the length from
  // the DER itself.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(entry.at("x509_certificate").as_string().data()),
                          static_cast<int>(der.size()));
  ASSERT_GT(n, 0);
  // d2i_X509 advances the pointer it is given, so it gets a separate one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  Owned<X509> listed(d2i_X509(nullptr, &p, n));
  ASSERT_TRUE(listed);
  EXPECT_EQ(X509_cmp(listed.get(), ca.get()), 0);

  auto issued = control.call("POST", "/issue", {{"common_name", "web1"}, {"crl_distribution_points", json::array{"@http"}}});
  ASSERT_TRUE(issued.ok()) << issued.error().message;
  const std::string serial(issued->at("serial").as_string());
  auto cert = pemCert(std::string(issued->at("cert").as_string()));
  // Returns a newly allocated list that the caller owns, or null if the extension is absent; hence
  // the null test before counting.
  Owned<STACK_OF(DIST_POINT)> points(static_cast<STACK_OF(DIST_POINT)*>(
      X509_get_ext_d2i(cert.get(), NID_crl_distribution_points, nullptr, nullptr)));
  ASSERT_TRUE(points && sk_DIST_POINT_num(points.get()) == 1);
  // Has to come before the fetches below, which look for this serial in the lists.
  ASSERT_TRUE(control.call("POST", "/revoke", {{"serial", serial}}).ok());

  // The distribution point (plain HTTP, DER), the fallback below the CA list (HTTPS,
  // DER) and the PEM form all carry the revocation under the CA's signature.
  const std::string dp = "/crl/1.crl";
  // tlsCa selects HTTP or HTTPS inside fetch, and pem selects the parser. The paths are wrapped in
  // std::string because the braced list needs tuples of one type.
  for (auto [port, target, tlsCa, pem] : {std::tuple{platform.ports().http, dp, std::string(), false},
                                          std::tuple{platform.ports().https, std::string("/authorizer/api/v1/icap/cas/1/crl"), caPem, false},
                                          std::tuple{platform.ports().https, std::string("/crl/1.pem"), caPem, true}}) {
    auto got = fetch(port, target, tlsCa);
    ASSERT_EQ(got.status, 200u) << target;
    Owned<X509_CRL> crl;
    if (pem) {
      Owned<BIO> bio(BIO_new_mem_buf(got.body.data(), static_cast<int>(got.body.size())));
      crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    } else {
      const auto* q = reinterpret_cast<const unsigned char*>(got.body.data());
      crl.reset(d2i_X509_CRL(nullptr, &q, static_cast<long>(got.body.size())));
    }
    ASSERT_TRUE(crl) << target;
    EXPECT_EQ(X509_CRL_verify(crl.get(), X509_get0_pubkey(ca.get())), 1) << target;
    X509_REVOKED* revoked = nullptr;
    // Returns 1 for a revoked certificate, 0 for one not listed and 2 for an entry that lifts a
    // hold, so only 1 passes. The revoked entry belongs to the CRL and must not be freed.
    EXPECT_EQ(X509_CRL_get0_by_cert(crl.get(), &revoked, cert.get()), 1) << target;
  }
}

TEST(Simulator, BalancerPinsClientsByCookie) {
  support::SimProcess platform({"--instances", "a,b", "--lb-cookie", "LB"});
  ASSERT_TRUE(platform.ready()) << platform.error();
  const std::string caPem = platform.caPem();
  const std::string status = "/rdp-proxy/api/v1/status";

  // Fresh clients are spread over the instances, each told its cookie.
  std::map<std::string, std::string> cookieOf;
  // Neither request sends a cookie. Results are keyed by app_id, so two map entries afterwards
  // prove that each request reached a different instance.
  for (int i = 0; i < 2; ++i) {
    auto got = fetch(platform.ports().https, status, caPem);
    ASSERT_EQ(got.status, 200u);
    // Keeps the name=value pair and drops the attributes: "LB=x; Path=/" becomes "LB=x", ready to
    // send back as a Cookie header. Without a semicolon the whole value is kept.
    cookieOf[std::string(json::parse(got.body).at("app_id").as_string())] = got.setCookie.substr(0, got.setCookie.find(';'));
  }
  ASSERT_EQ(cookieOf.size(), 2u);
  // Three requests in a row, because plain alternation between two instances would send at least
  // one of them to a. A client that already has its cookie is not given another.
  for (int i = 0; i < 3; ++i) {
    auto pinned = fetch(platform.ports().https, status, caPem, cookieOf["b"]);
    EXPECT_EQ(json::parse(pinned.body).at("app_id").as_string(), "b");
    EXPECT_EQ(pinned.setCookie, "");
  }

  // Control connections follow the cookie too, and each instance answers only for the
  // sessions it announced.
  auto control = platform.control();
  ControlPeer toA(platform, "/rdp-proxy", cookieOf["a"]);
  ControlPeer toB(platform, "/rdp-proxy", cookieOf["b"]);
  ASSERT_TRUE(toA.registration("sim-secret").Success);
  ASSERT_TRUE(toB.registration("sim-secret").Success);
  // The instance field must name the one toA is pinned to, since announceTo waits for the request
  // on that peer.
  announceTo(toA, control, {"s1", {webService("RND-A", "pa")}, "a", ""});
  EXPECT_EQ(toA.resolve("00000001", "s1", "RND-A").WebServiceObject.Password, "pa");
  // The other instance still replies, but without the password.
  EXPECT_EQ(toB.resolve("00000001", "s1", "RND-A").WebServiceObject.Password, "");

  auto state = control.state();
  ASSERT_TRUE(state.ok());
  for (const auto& instance : state->at("instances").as_array()) {
    // Exactly one each, so toA and toB must still be open at this point.
    const auto& connections = instance.at("connections").as_array();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_EQ(connections[0].at("cookie").as_string(), cookieOf[std::string(instance.at("app_id").as_string())]);
  }
}

// Both services of one instance: each answers only for the sessions announced over its own
// connections, as the platform does, so a password asked of the wrong service fails.
TEST(Simulator, EachServiceKnowsOnlyTheSessionsItAnnounced) {
  support::SimProcess platform;
  ASSERT_TRUE(platform.ready()) << platform.error();
  auto control = platform.control();
  ControlPeer proxy(platform, "/rdp-proxy");
  ControlPeer mitm(platform, "/rdp-mitm");
  ASSERT_TRUE(proxy.registration("sim-secret").Success);
  ASSERT_TRUE(mitm.registration("sim-secret").Success);
  ASSERT_TRUE(control.waitForRegistered(2).ok());
  // The path and the peer have to belong together: with the wrong peer, receive would wait for a
  // request sent to the other service.
  announceTo(proxy, control, {"s-proxy", {webService("RND-P", "via-proxy")}, "", "/rdp-proxy"});
  announceTo(mitm, control, {"s-mitm", {webService("RND-M", "via-mitm")}, "", "/rdp-mitm"});

  struct Case {
    // A reference, so that resolve can be called through a const Case and the trace below can
    // compare addresses to name the service.
    ControlPeer& peer;
    const char* session;
    const char* rand;
    const char* password;  // empty: not known there
    const char* status;
  };
  // The first two rows ask the service that announced the session; the last two swap the services.
  const Case cases[] = {
      {proxy, "s-proxy", "RND-P", "via-proxy", ""},
      {mitm, "s-mitm", "RND-M", "via-mitm", ""},
      {mitm, "s-proxy", "RND-P", "", "unknown session"},
      {proxy, "s-mitm", "RND-M", "", "unknown session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " asked of " + (&c.peer == &proxy ? "rdp-proxy" : "rdp-mitm"));
    const auto reply = c.peer.resolve("00000001", c.session, c.rand);
    EXPECT_EQ(reply.WebServiceObject.Password, c.password);
    EXPECT_EQ(reply.Status, c.status);
  }

  auto state = control.state();
  ASSERT_TRUE(state.ok());
  // Compares exact text, so the order of the keys and of the sessions counts too.
  EXPECT_EQ(json::serialize(state->at("instances").at(0).at("sessions")),
            R"({"/rdp-mitm":["s-mitm"],"/rdp-proxy":["s-proxy"]})");
}

}  // namespace

namespace {

// Ends a fresh connection in each way the command interface offers and checks how the client sees
// it.
TEST(Simulator, EndsConnectionsOnCommand) {
  support::SimProcess platform;
  ASSERT_TRUE(platform.ready()) << platform.error();
  auto control = platform.control();
  struct Case {
    std::string method, target;
    json::object body;
    int closeCode;  // 0: the TCP connection is dropped without a close frame
  };
  // The restart has to stay last: it addresses app-1 and renames it to app-2, which the status
  // check after the loop relies on.
  const Case cases[] = {
      {"POST", "/misbehave", {{"close_code", 1000}}, 1000},
      {"POST", "/misbehave", {{"close_code", 1011}, {"close_reason", "internal"}}, 1011},
      {"POST", "/misbehave", {{"drop", true}}, 0},
      {"POST", "/instances/app-1/restart", {{"app_id", "app-2"}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + json::serialize(c.body));
    // Each case needs a new connection, as the previous one has been ended.
    ControlPeer peer(platform, "/rdp-mitm");
    ASSERT_TRUE(peer.registration("sim-secret").Success);
    ASSERT_TRUE(control.call(c.method, c.target, c.body).ok());
    auto ended = peer.readUntilEnd();
    if (c.closeCode) {
      EXPECT_EQ(ended, websocket::error::closed);
      EXPECT_EQ(peer.closeCode(), c.closeCode);
    } else {
      // A dropped connection may surface as end of stream, a reset or a truncated TLS stream, so
      // any error but an orderly close is accepted.
      EXPECT_TRUE(ended && ended != websocket::error::closed) << ended.message();
    }
  }
  auto status = fetch(platform.ports().https, "/rdp-mitm/api/v1/status", platform.caPem());
  EXPECT_EQ(json::parse(status.body).at("app_id").as_string(), "app-2");
}

}  // namespace
