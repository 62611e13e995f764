#pragma once
// Debian's Squid loading the built ecap_relay.so, with a loopback origin that echoes what
// it received and a daemon on /opt/olvane/sockets/socket. Squid and the daemon share a
// private /opt/olvane (support::OlvaneRoot); Squid runs as its effective user "proxy", so
// the socket and its directories belong to the group proxy, as in production.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "localframe/localframe.hpp"
#include "support/fake_daemon.hpp"
#include "support/local_socket.hpp"
#include "support/files.hpp"
#include "support/olvane_root.hpp"
#include "support/process.hpp"

namespace squid_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path sourceDir = OLVANE_SOURCE_DIR;
inline const fs::path binaryDir = OLVANE_BINARY_DIR;
inline const std::string relayModule = ECAP_RELAY_MODULE;

// Login form of 60 bytes; the daemon stub swaps the 16-byte marker for 20 bytes.
inline const std::string marker = "PLACEHOLDER-MARK";
inline const std::string secret = "REAL-PASSWORD-VALUE!";
inline const std::string loginForm = "username=alice&password=" + marker + "&remember=on&lang=fr";
inline const std::string browserAgent = "Mozilla/5.0 (X11; Linux x86_64) Session=4f1c-77";
inline const std::string formType = "application/x-www-form-urlencoded";
// In a body, makes the stub answer with far more than the module takes from it.
inline const std::string oversizeMark = "ANSWER-TOO-LONG";

// The body as the stub daemon returns it: the first marker replaced by the secret.
std::string substituted(std::string body);

// What the origin saw: header fields and body.
struct Upstream {
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
};

Upstream parseEcho(const std::string& echo);

// A request frame as the stub decodes it: the daemon's way, but taking any body length, so
// that a frame the daemon would refuse for its body still shows.
using Frame = localframe::Request;

// Replies to frames whose body holds `marker` wait for `duration`, release() or the end of
// the stub, then go out only if `answer` is set.
struct Hold {
  std::string marker;
  std::chrono::milliseconds duration{0};
  bool answer = true;
};

// The daemon's part, played by the test: replaces the marker, otherwise answers "NOPE".
// The socket belongs to the group proxy, so that Squid's user may connect.
class StubDaemon : public support::FakeDaemon {
 public:
  explicit StubDaemon(const fs::path& socket, std::optional<squid_e2e::Hold> hold = std::nullopt);

  // The frames received that decode, in the order they came.
  std::vector<Frame> requests() const;
  std::vector<Frame> requestsFor(const std::string& uri) const;
};

// A response as the client reads it.
struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& lowerCaseName) const;
};

// One client connection to Squid, written to as the test decides.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  bool send(std::string_view bytes);
  // Waits for an interim response (1xx) and takes it; nullopt when none comes in time,
  // otherwise its status.
  std::optional<int> receiveInterim(std::chrono::milliseconds timeout);
  // The final response, read up to its Content-Length or the end of the stream, past any
  // interim ones; nullopt when it is not complete within the timeout.
  std::optional<HttpReply> receive(std::chrono::milliseconds timeout);
  // Resets the connection, as a client that goes away does.
  void hangUp();

 private:
  // Reads what arrives next into data_; false at the end of the stream, on an error or at
  // the deadline. `ended` tells the end of the stream.
  bool readMore(std::chrono::steady_clock::time_point deadline, bool& ended);
  // Takes one response head from data_; nullopt when it is not complete by the deadline.
  std::optional<HttpReply> receiveHead(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string data_;  // received and not yet taken
};

// A request written in pieces, with a pause between one piece and the next, then its
// response; nullopt when that does not arrive within the timeout.
std::optional<HttpReply> sendRaw(std::uint16_t port, const std::vector<std::string>& pieces,
                                 std::chrono::milliseconds pause = 0ms,
                                 std::chrono::milliseconds timeout = 5s);

// A request's head and body (as written: the chunked form when sent chunked), and its bytes
// split into writes: the head with the first of `count` about equal parts of the body, then
// the other parts.
struct RawRequest {
  std::string head;
  std::string body;

  std::vector<std::string> inPieces(std::size_t count = 1) const;
};

// The body in the chunked transfer coding, in chunks of up to chunkSize bytes.
std::string chunked(const std::string& body, std::size_t chunkSize);

class SquidRelay : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Added to the service's line in squid.conf.
  virtual std::string serviceOptions() const { return ""; }
  // Squid's worker processes (SMP above 1); all listen on squidPort_, and each on a port
  // of its own too, kidPorts_.
  virtual int workers() const { return 1; }
  // The process id of Squid (with workers: its master process).
  pid_t squidPid() const;

  // A form post through Squid; the answer tells what the origin received.
  Upstream post(const std::string& body);

  std::string originUrl(const std::string& path) const;
  std::string loginUrl() const { return originUrl("/login"); }

  // A request for the origin's path through the proxy, on a connection of its own; with a
  // body it carries a Content-Length, or goes chunked (in chunks of chunkSize bytes).
  RawRequest request(const std::string& method, const std::string& path,
                     const std::string& body = "", const std::string& contentType = formType,
                     std::size_t chunkSize = 0) const;

  // Lines the origin logged for requests it could not take as sent.
  std::string originStrays() const;

  static uid_t proxyUid();
  std::uint16_t waitForOriginPort();

  support::OlvaneRoot root_;
  fs::path runDir_;
  std::unique_ptr<support::Process> origin_, squid_;
  std::uint16_t originPort_ = 0, squidPort_ = 0;
  std::vector<std::uint16_t> kidPorts_;  // with workers, kid n alone listens on kidPorts_[n - 1]
};

}  // namespace squid_e2e
