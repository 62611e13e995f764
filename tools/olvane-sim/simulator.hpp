#pragma once
// The whole simulator: PKI set up and written to the state directory, listeners bound,
// all served by one io_context thread. Usable as a program (olvane-sim) or embedded in
// a test.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "options.hpp"
#include "platform.hpp"

namespace sim {

class Simulator {
 public:
  // Writes ca.crt, ca.key, untrusted-ca.crt, server.crt and server.key into the state
  // directory and binds every port; nothing is served before run() or start().
  static common::Result<std::unique_ptr<Simulator>> Create(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  Ports ports() const { return platform_->ports(); }
  // "READY admin=<port> control=<port> https=<port> http=<port>"
  std::string readyLine() const;

  void run();    // serves on the calling thread until stop()
  void start();  // serves on a thread of its own
  void stop();   // from any thread

 private:
  Simulator();
  void spawnServers();

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  std::unique_ptr<Platform> platform_;
  boost::asio::ip::tcp::acceptor admin_, control_, https_, http_;
  std::thread thread_;
};

}  // namespace sim
