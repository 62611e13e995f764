#pragma once
// What the control client tests share: a thread pool to run coroutines on, a capture of
// the log, the platform simulator embedded in the test, and a scripted TLS WebSocket
// peer for replies the simulator never sends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "icap/client.hpp"
#include "options.hpp"
#include "control_client.hpp"
#include "simulator.hpp"

namespace icap::test {

// An io_context run by two threads, as in the daemon.
class Pool {
 public:
  Pool();
  ~Pool();

  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> op) {
    // co_spawn wants a default-constructible result; optional gives one.
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    boost::asio::co_spawn(ioc_, wrapped(std::move(op)), [done](std::exception_ptr e, std::optional<T> value) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(*value));
    });
    return result;
  }
  std::future<void> Start(boost::asio::awaitable<void> op);

  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return Start(std::move(op)).get();
  }

 private:
  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Sends the standard error stream (and so every log line) to a file while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::string Text() const;
  // Sends the stream back where it went before, e.g. inside a death test, whose parent
  // reads the child's standard error.
  void Stop();
  // Polls until the log holds `text`.
  bool WaitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  std::filesystem::path file_;
  int saved_ = -1;
};

// The platform simulator, serving on a thread of its own inside the test.
class Platform {
 public:
  explicit Platform(sim::ServerIdentity identity = sim::ServerIdentity::loopback);
  ~Platform();
  std::string CaPem() const;
  std::string UntrustedCaPem() const;
  std::string Url(const std::string& endpoint = "/rdp-proxy") const;
  std::string PublicEndpoint() const;  // https://127.0.0.1:<https port>
  sim::Control Control() const { return sim::Control(sim_->ports().admin); }
  // Polls the state until `done` holds for it.
  boost::json::object WaitFor(const std::function<bool(const boost::json::object&)>& done) const;

 private:
  std::filesystem::path stateDir_;
  std::unique_ptr<sim::Simulator> sim_;
};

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

}  // namespace icap::test
