/*
 * Sets up the certificates and four listening sockets of the simulated platform, then serves them
 * from a single io_context. Create goes first and hands back either an error or an object whose
 * ports are already bound and known. After that, run or start queues the accept loops and turns
 * the io_context, while stop posts the teardown to that same context. The handlers share the TLS
 * context and the Platform, which holds options, ports and connections.
 */
#include "simulator.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <filesystem>
#include <optional>

#include "admin.hpp"
#include "control_connection.hpp"
#include "front.hpp"
#include "platformlog/platformlog.hpp"

namespace sim {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Returns the port read back from the socket, because a wanted port of 0 makes the system pick a
// free one. The address must be numeric: make_address does no lookup, so "localhost" fails here.
common::Result<std::uint16_t> listenOn(tcp::acceptor& acceptor, const std::string& address, std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return common::fail("Failed to parse address '{}': {}", address, ec.message());
  tcp::endpoint endpoint(ip, port);
  if (acceptor.open(endpoint.protocol(), ec); ec) return common::fail("Failed to open socket: {}", ec.message());
  // Has to precede bind to have an effect; it lets a restart take a fixed port while old
  // connections linger in TIME_WAIT.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return common::fail("Failed to bind {}:{}: {}", address, port, ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec)
    return common::fail("Failed to listen on {}:{}: {}", address, port, ec.message());
  return acceptor.local_endpoint().port();
}

// A failed load is returned as an error, never replaced by a fresh CA, so clients set up for the
// given root don't meet another one.
common::Result<Authority> loadOrGenerate(const Options& options) {
  if (!options.caDir.empty()) return Authority::Load(options.caDir);
  return Authority::Generate("Olvane Simulator CA");
}

// The certificate goes in before the key because OpenSSL then checks that the two belong together.
// The chain must start with the server's own certificate.
common::Result<void> useServerCertificate(asio::ssl::context& tls, const std::string& cert, const std::string& key) {
  boost::system::error_code ec;
  tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                  asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
  if (tls.use_certificate_chain(asio::buffer(cert), ec); ec)
    return common::fail("Failed to use server certificate: {}", ec.message());
  if (tls.use_private_key(asio::buffer(key), asio::ssl::context::pem, ec); ec)
    return common::fail("Failed to use server key: {}", ec.message());
  return {};
}

}  // namespace

Simulator::Simulator()
    : tls_(asio::ssl::context::tls_server), admin_(io_), control_(io_), https_(io_), http_(io_) {}

// If the loop never ran, as when Create fails early, the posted teardown is discarded unexecuted,
// so a null platform_ is not touched. After start, the join keeps the members alive until the
// thread has left the loop.
Simulator::~Simulator() {
  stop();
  if (thread_.joinable()) thread_.join();
}

common::Result<std::unique_ptr<Simulator>> Simulator::Create(Options options) {
  std::unique_ptr<Simulator> sim(new Simulator());
  std::error_code fsError;
  std::filesystem::create_directories(options.stateDir, fsError);
  if (fsError) return common::fail("Failed to create '{}': {}", options.stateDir.string(), fsError.message());

  auto authority = loadOrGenerate(options);
  if (!authority) return authority.error();
  // Shares its name with a generated root but has a key of its own, so the name alone can't tell
  // them apart.
  auto decoy = Authority::Generate("Olvane Simulator CA");
  if (!decoy) return decoy.error();
  std::optional<Authority> intermediate;
  if (options.issuer == ServerIssuer::intermediate) {
    auto issued = authority->IssueIntermediate("Olvane Simulator Issuing CA");
    if (!issued) return issued.error();
    intermediate.emplace(std::move(*issued));
  }
  // May refer into authority, so it must not be used once authority is moved into the Platform.
  const Authority& signer = options.identity == ServerIdentity::untrusted ? *decoy
                            : intermediate                               ? *intermediate
                                                                         : *authority;
  auto server = options.identity == ServerIdentity::otherName
                    ? signer.IssueServer({options.serverName}, {})
                    : signer.IssueServer({"localhost"}, {"127.0.0.1", "::1"});
  if (!server) return server.error();
  // The chain the server presents: its certificate, then the issuing CA below the root.
  const std::string chain = server->certPem() + (intermediate ? intermediate->caPem() : std::string());
  const auto& dir = options.stateDir;
  // The braced list is evaluated in full before the loop body runs, so all four writes are
  // attempted and the first error in list order is returned.
  for (auto r : {authority->WriteTo(dir, "ca"), WritePemFile(dir / "untrusted-ca.crt", decoy->caPem()),
                 WritePemFile(dir / "server.crt", chain), WritePemFile(dir / "server.key", server->keyPem())})
    if (!r) return r.error();
  if (intermediate)
    if (auto r = WritePemFile(dir / "intermediate-ca.crt", intermediate->caPem()); !r) return r.error();
  if (auto r = useServerCertificate(sim->tls_, chain, server->keyPem()); !r) return r.error();

  // Copied now because options is moved away below; the decoy's key and certificate are duplicated
  // because decoy frees its own when Create returns.
  std::string address = options.bindAddress;
  KeyPtr decoyKey(EVP_PKEY_dup(decoy->ca().key.get()));
  CertPtr decoyCa(X509_dup(decoy->ca().cert.get()));
  sim->platform_ = std::make_unique<Platform>(sim->io_, std::move(options), std::move(*authority),
                                              std::move(decoyKey), std::move(decoyCa));
  const Options& o = sim->platform_->options();
  Ports& ports = sim->platform_->ports();
  // The reference members let the by-value loop variable still open the simulator's own acceptors
  // and write into the platform's ports.
  struct Listener {
    tcp::acceptor& acceptor;
    std::string address;
    std::uint16_t wanted;
    std::uint16_t& actual;
  };
  // The command interface never leaves the loopback interface.
  for (Listener l : {Listener{sim->admin_, "127.0.0.1", o.adminPort, ports.admin},
                     Listener{sim->control_, address, o.controlPort, ports.control},
                     Listener{sim->https_, address, o.httpsPort, ports.https},
                     Listener{sim->http_, address, o.httpPort, ports.http}}) {
    auto port = listenOn(l.acceptor, l.address, l.wanted);
    if (!port) return port.error();
    l.actual = *port;
  }
  // Clients may connect from here on: the sockets already listen, so connections wait in the
  // backlog until the accept loops run.
  auto ready = WritePemFile(o.stateDir / "ports", sim->readyLine() + "\n");
  if (!ready) return ready.error();
  return sim;
}

std::string Simulator::readyLine() const {
  Ports p = ports();
  return fmt::format("READY admin={} control={} https={} http={}", p.admin, p.control, p.https, p.http);
}

// Only queues the loops; nothing is accepted until io_ runs. Call it once per simulator, through
// either run or start.
void Simulator::spawnServers() {
  Platform& platform = *platform_;
  auto tlsHandler = [&platform, this](const char* name) {
    return [&platform, this, name](tcp::socket s) { return ServeTls(platform, tls_, std::move(s), name); };
  };
  asio::co_spawn(io_, AcceptLoop(control_, tlsHandler("control")), asio::detached);
  asio::co_spawn(io_, AcceptLoop(https_, tlsHandler("https")), asio::detached);
  asio::co_spawn(io_, AcceptLoop(http_, [&platform, this](tcp::socket s) { return ServePlain(platform, tls_, std::move(s)); }),
                 asio::detached);
  asio::co_spawn(io_, AcceptLoop(admin_, [&platform](tcp::socket s) { return ServeAdmin(platform, std::move(s)); }),
                 asio::detached);
}

void Simulator::run() {
  spawnServers();
  io_.run();
}

// The loops are queued before the thread exists, since io_.run() returns at once when it finds no
// work.
void Simulator::start() {
  spawnServers();
  thread_ = std::thread([this] { io_.run(); });
}

// Returns before the teardown has happened. A caller that used run on another thread must wait for
// it to return before destroying the simulator.
void Simulator::stop() {
  asio::post(io_, [this] {
    boost::system::error_code ignored;
    for (auto* acceptor : {&admin_, &control_, &https_, &http_}) acceptor->close(ignored);
    for (auto& connection : platform_->allConnections()) connection->drop();
    io_.stop();
  });
}

}  // namespace sim
