#include "client_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "pki.hpp"
#include "secsh/x509.hpp"
#include "wire.hpp"

namespace icap::test {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path tempDirectory(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

// ---- Pool ---------------------------------------------------------------------------------

Pool::Pool() {
  work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(ioc_.get_executor());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

Pool::~Pool() {
  work_.reset();
  ioc_.stop();
  for (auto& thread : threads_) thread.join();
}

std::future<void> Pool::Start(asio::awaitable<void> op) {
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  asio::co_spawn(ioc_, std::move(op), [done](std::exception_ptr e) {
    if (e) done->set_exception(e);
    else done->set_value();
  });
  return result;
}

// ---- LogCapture ---------------------------------------------------------------------------

LogCapture::LogCapture() : file_(tempDirectory("icap-client-log") / "stderr") {
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

void LogCapture::Stop() {
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

LogCapture::~LogCapture() {
  Stop();
  std::error_code ignored;
  fs::remove_all(file_.parent_path(), ignored);
}

std::string LogCapture::Text() const {
  std::fflush(stderr);
  return readFile(file_);
}

bool LogCapture::WaitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Text().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// ---- Platform -----------------------------------------------------------------------------

Platform::Platform(sim::ServerIdentity identity) : stateDir_(tempDirectory("icap-client-sim")) {
  sim::Options options;
  options.stateDir = stateDir_;
  options.identity = identity;
  auto created = sim::Simulator::Create(options);
  if (!created) throw std::runtime_error("simulator: " + created.error().message);
  sim_ = std::move(*created);
  sim_->start();
}

Platform::~Platform() {
  sim_->stop();
  sim_.reset();
  std::error_code ignored;
  fs::remove_all(stateDir_, ignored);
}

std::string Platform::CaPem() const { return readFile(stateDir_ / "ca.crt"); }
std::string Platform::UntrustedCaPem() const { return readFile(stateDir_ / "untrusted-ca.crt"); }

std::string Platform::Url(const std::string& endpoint) const {
  return "wss://127.0.0.1:" + std::to_string(sim_->ports().control) + endpoint;
}

std::string Platform::PublicEndpoint() const {
  return "https://127.0.0.1:" + std::to_string(sim_->ports().https);
}

boost::json::object Platform::WaitFor(const std::function<bool(const boost::json::object&)>& done) const {
  auto state = Control().waitFor(done);
  if (!state) {
    ADD_FAILURE() << "simulator state never got there: " << state.error().message;
    return {};
  }
  return *state;
}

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
  params.ServiceIdentifier = "app-1";
  params.CredCache = &cache;
  return params;
}

std::string CertificateRequest(const std::string& commonName) {
  auto key = sim::GenerateKey();
  if (!key) throw std::runtime_error(key.error().message);
  auto algorithm = secsh::GetX509SignatureAlgorithm(**key);
  if (!algorithm) throw std::runtime_error(algorithm.error().message);
  secsh::PKIXName subject;
  subject.OrganizationalUnit = {"Olvane ICAP"};
  subject.CommonName = commonName;
  auto csr = secsh::CreateCertificateRequest(subject, {}, **key, *algorithm);
  if (!csr) throw std::runtime_error(csr.error().message);
  return *csr;
}

}  // namespace icap::test
