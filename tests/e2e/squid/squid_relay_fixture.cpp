/*
 * Runs a real Squid between a raw HTTP client and an origin that echoes what it receives, with a
 * stub standing in for the daemon. The stub picks its answer by marks in the body of the frame it
 * is sent, and parseEcho takes the echo apart so that a test can compare what it sent with what
 * reached the origin. SetUp starts the origin first, because its port goes into the request URLs,
 * and then waits until Squid accepts connections. A test creates its StubDaemon itself, and the
 * constructor opens the socket to Squid's group.
 */
#include "squid_relay_fixture.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace squid_e2e {
namespace {

constexpr localframe::BodyLimits anyBody{std::numeric_limits<std::uint32_t>::max(), true};

gid_t proxyGroup() {
  const group* g = ::getgrnam("proxy");
  if (!g) throw std::runtime_error("no group proxy");
  return g->gr_gid;
}

// Opens a root-only path to the proxy's group.
void shareWithProxy(const fs::path& path, mode_t mode) {
  if (::chown(path.c_str(), 0, proxyGroup()) != 0 || ::chmod(path.c_str(), mode) != 0)
    throw std::runtime_error("cannot share " + path.string());
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reveals. The
// socket is closed again so that Squid can bind the port itself.
std::uint16_t freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Each attempt uses a new socket, since one whose connect has failed cannot be relied on for
// another try.
bool acceptsConnections(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Squid configured from the packaged snippet, with the module from this build.
// All processes share the first port (the coordinator too: Squid ends a process that has
// none); with workers, kid n also listens on ports[n] alone, so that a test can choose it.
std::string listening(const std::vector<std::uint16_t>& ports) {
  std::string lines = "http_port 127.0.0.1:" + std::to_string(ports[0]) + "\n";
  if (ports.size() == 1) return lines;
  // The first port is the shared one, so the number of workers is one less than the number of
  // ports: {3128, 4001, 4002} gives two workers, with kid 1 on 4001 and kid 2 on 4002.
  lines += "workers " + std::to_string(ports.size() - 1) + "\n";
  for (std::size_t kid = 1; kid < ports.size(); ++kid)
    lines += "if ${process_number} = " + std::to_string(kid) + "\nhttp_port 127.0.0.1:" +
             std::to_string(ports[kid]) + "\nendif\n";
  return lines;
}

std::string squidConfig(const std::vector<std::uint16_t>& ports, const fs::path& runDir,
                        const std::string& serviceOptions) {
  std::string snippet = support::readFile(sourceDir / "packaging/squid/squid-olvane.conf");
  snippet = std::regex_replace(snippet, std::regex(R"(loadable_modules \S+)"),
                               "loadable_modules " + relayModule);
  // The pattern captures the whole ecap_service line, so the extra options land at its end.
  if (!serviceOptions.empty())
    snippet = std::regex_replace(snippet, std::regex(R"((ecap_service [^\n]*))"),
                                 "$1 " + serviceOptions);
  const std::string run = runDir.string();
  // Caching is denied so that a repeated request still travels to the origin, and the zero
  // shutdown lifetime lets Squid stop on SIGTERM without waiting for open clients.
  return listening(ports) +
         "http_access allow localhost\n"
         "http_access deny all\n"
         "cache deny all\n"
         "cache_effective_user proxy\n"
         "cache_log " +
         run +
         "/cache.log\n"
         "access_log stdio:" +
         run +
         "/access.log\n"
         "cache_store_log none\n"
         "netdb_filename none\n"
         "pid_filename " +
         run +
         "/squid.pid\n"
         "coredump_dir " +
         run +
         "\n"
         "pinger_enable off\n"
         "shutdown_lifetime 0 seconds\n" +
         snippet;
}

std::string lowerCase(std::string text) {
  // tolower is undefined for negative values, which a plain char above 127 can have; hence the
  // cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Replaces the first marker only and returns a body without one unchanged. Both the stub's reply
// and the tests' expected bodies come from here, so they agree by construction.
std::string substituted(std::string body) {
  if (const auto at = body.find(marker); at != std::string::npos)
    body.replace(at, marker.size(), secret);
  return body;
}

// ---- Origin echo and daemon frames ----

std::optional<std::string> Upstream::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Expects "Name: value" lines, a blank line, then the body. Text with no blank line, such as the
// empty output of a failed curl, yields an empty result.
Upstream parseEcho(const std::string& echo) {
  Upstream upstream;
  const auto end = echo.find("\n\n");
  if (end == std::string::npos) return upstream;
  upstream.body = echo.substr(end + 2);
  std::size_t at = 0;
  while (at < end) {
    // A newline is always found, because the blank line's first newline sits at end. For "A:
    // 1\n\nxy", end is 4, the only header line ends there, at becomes 5 and the loop stops; the
    // body "xy" starts at 6.
    const auto eol = echo.find('\n', at);
    const std::string line = echo.substr(at, eol - at);
    const auto colon = line.find(": ");
    if (colon != std::string::npos)
      upstream.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
    at = eol + 1;
  }
  return upstream;
}

// ---- StubDaemon ----

namespace {

std::optional<Frame> decoded(const std::string& bytes) { return localframe::decode(bytes, anyBody).request(); }

// The oversize mark is looked for first, so it wins when a body holds both marks. A frame that
// does not decode gets the same reply as a body with no mark.
std::string stubReply(const std::string& bytes) {
  const auto frame = decoded(bytes);
  if (frame && frame->body.find(oversizeMark) != std::string::npos)
    return std::string(1024 * 1024, 'x');
  if (frame && frame->body.find(marker) != std::string::npos) return substituted(frame->body);
  return std::string(localframe::kNopeReply);
}

std::optional<support::FakeDaemon::Hold> holdOf(const std::optional<Hold>& hold) {
  if (!hold) return std::nullopt;
  // The predicate keeps its own copy of the marker, because the hold passed to the constructor is
  // gone by the time frames arrive.
  return support::FakeDaemon::Hold{
      .applies =
          [mark = hold->marker](const std::string& bytes) {
            const auto frame = decoded(bytes);
            return frame && frame->body.find(mark) != std::string::npos;
          },
      .duration = hold->duration,
      .answer = hold->answer};
}

}  // namespace

StubDaemon::StubDaemon(const fs::path& socket, std::optional<squid_e2e::Hold> hold)
    : FakeDaemon(socket, stubReply, holdOf(hold)) {
  // The socket can be shared only now, after the base constructor has run. Connecting to it takes
  // write permission, which 0770 gives the group.
  shareWithProxy(socket, 0770);
}

std::vector<Frame> StubDaemon::requests() const {
  std::vector<Frame> all;
  // Frames that do not decode are left out, so the size of the result counts well-formed requests
  // only.
  for (const auto& bytes : frames())
    if (auto frame = decoded(bytes)) all.push_back(std::move(*frame));
  return all;
}

std::vector<Frame> StubDaemon::requestsFor(const std::string& uri) const {
  std::vector<Frame> matching;
  // requests() returns a fresh vector, so moving frames out of it takes nothing from the daemon's
  // own record.
  for (auto& frame : requests())
    if (frame.uri == uri) matching.push_back(std::move(frame));
  return matching;
}

// ---- Raw HTTP client ----

std::optional<std::string> HttpReply::header(const std::string& lowerCaseName) const {
  const auto it = headers.find(lowerCaseName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

HttpClient::HttpClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // If Squid stops reading, a blocked send gives up after five seconds and returns false instead
  // of hanging the test.
  const timeval sendLimit{5, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  const sockaddr_in address = loopback(port);
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed here.
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// The kernel may accept only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed
// connection show up as false; otherwise SIGPIPE would end the whole test process.
bool HttpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits once for input and appends what arrives to data_. False means timeout, error or end of
// stream; ended becomes true only for the last, when the peer has closed in order.
bool HttpClient::readMore(std::chrono::steady_clock::time_point deadline, bool& ended) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  pollfd ready{fd_, POLLIN, 0};
  if (left <= 0ms || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) {
    ended = n == 0;
    return false;
  }
  data_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpReply> HttpClient::receiveHead(std::chrono::steady_clock::time_point deadline) {
  std::size_t headEnd;
  bool ended = false;
  // The buffer is searched before the socket is read, so an interim and a final head that arrived
  // together are both found.
  while ((headEnd = data_.find("\r\n\r\n")) == std::string::npos)
    if (!readMore(deadline, ended)) return std::nullopt;

  HttpReply reply;
  std::istringstream head(data_.substr(0, headEnd));
  // Only the head and its four-byte terminator are removed; body bytes read along with it stay in
  // data_ for receive().
  data_.erase(0, headEnd + 4);
  std::string line, version;
  std::getline(head, line);
  std::istringstream(line) >> version >> reply.status;
  while (std::getline(head, line)) {
    // getline removes just the newline, so the carriage return has to go separately.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(' ', colon + 1);
    // Names are stored in lower case, which is why header() takes them that way. When a header is
    // repeated, the last value stays.
    reply.headers[lowerCase(line.substr(0, colon))] =
        value == std::string::npos ? "" : line.substr(value);
  }
  return reply;
}

// The head is taken off the buffer whatever its status, so a final reply met here is no longer
// there for receive().
std::optional<int> HttpClient::receiveInterim(std::chrono::milliseconds timeout) {
  const auto head = receiveHead(std::chrono::steady_clock::now() + timeout);
  if (!head || head->status < 100 || head->status > 199) return std::nullopt;
  return head->status;
}

// One deadline covers the interim heads, the final head and the body together, so a slow trickle
// of data cannot extend the wait.
std::optional<HttpReply> HttpClient::receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<HttpReply> reply;
  do {
    reply = receiveHead(deadline);
    if (!reply) return std::nullopt;
  } while (reply->status >= 100 && reply->status <= 199);

  bool ended = false;
  // With a Content-Length exactly that many bytes are taken and later ones stay buffered. Without
  // it, the body runs until the peer closes.
  if (const auto length = reply->header("content-length")) {
    const std::size_t size = std::stoul(*length);
    while (data_.size() < size)
      if (!readMore(deadline, ended)) return std::nullopt;
    reply->body = data_.substr(0, size);
    data_.erase(0, size);
  } else {
    while (readMore(deadline, ended)) {
    }
    // The loop also stops on a timeout or a reset, and then the body may be incomplete, so only an
    // orderly close counts as a reply.
    if (!ended) return std::nullopt;
    reply->body = std::exchange(data_, {});
  }
  return reply;
}

void HttpClient::hangUp() {
  // Lingering switched on with a time of zero makes close() drop the connection with a reset
  // instead of the usual orderly end.
  const linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been given to
  // something else.
  fd_ = -1;
}

std::optional<HttpReply> sendRaw(std::uint16_t port, const std::vector<std::string>& pieces,
                                 std::chrono::milliseconds pause,
                                 std::chrono::milliseconds timeout) {
  HttpClient client(port);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The pause comes between pieces only; it gives Squid time to read one before the next
    // arrives.
    if (i > 0) std::this_thread::sleep_for(pause);
    if (!client.send(pieces[i])) return std::nullopt;
  }
  return client.receive(timeout);
}

std::vector<std::string> RawRequest::inPieces(std::size_t count) const {
  std::vector<std::string> pieces;
  // The part size is rounded up so that count pieces always cover the body: 10 bytes in 3 pieces
  // are cut as 4, 4 and 2. The count must be at least 1. A chunked body is cut in its encoded
  // form, so pieces need not end where chunks do.
  const std::size_t part = (body.size() + count - 1) / count;
  for (std::size_t i = 0; i < count; ++i)
    pieces.push_back(body.substr(std::min(i * part, body.size()), part));
  pieces.front().insert(0, head);
  return pieces;
}

// Sizes are written in hexadecimal, so a chunk of 1000 bytes is headed 3e8, and a chunk of size
// zero ends the body. A chunkSize of 0 would never advance the loop; request() takes that value to
// mean Content-Length and does not call this.
std::string chunked(const std::string& body, std::size_t chunkSize) {
  std::ostringstream out;
  for (std::size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string chunk = body.substr(at, chunkSize);
    out << std::hex << chunk.size() << "\r\n" << chunk << "\r\n";
  }
  out << "0\r\n\r\n";
  return out.str();
}

// ---- Fixture ----

void SquidRelay::SetUp() {
  // /opt/olvane and its sockets folder, as the daemon's installation lays them out.
  shareWithProxy(root_.dir(), 0750);
  shareWithProxy(root_.dir() / "sockets", 0750);

  // mkdtemp replaces the X characters in place, so it needs a string it can write to.
  std::string dir = (fs::temp_directory_path() / "olvane-squid-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  runDir_ = dir;
  // Squid runs as the proxy user and has to create its logs and pid file here.
  ASSERT_EQ(::chown(runDir_.c_str(), proxyUid(), proxyGroup()), 0);

  origin_ = std::make_unique<support::Process>(std::vector<std::string>{
      "python3", (sourceDir / "tests/e2e/squid/echo_origin.py").string()});
  originPort_ = waitForOriginPort();
  ASSERT_NE(originPort_, 0) << origin_->err();

  if (workers() > 1) {
    // Squid's kids talk to their coordinator over sockets in /run/squid, which Debian's
    // package has systemd-tmpfiles make at boot; a machine that never booted with it
    // installed (a container) lacks it.
    const fs::path ipc = "/run/squid";
    if (!fs::exists(ipc)) {
      fs::create_directories(ipc);
      ASSERT_EQ(::chown(ipc.c_str(), proxyUid(), proxyGroup()), 0);
    }
  }
  squidPort_ = freeLoopbackPort();
  if (workers() > 1)
    for (int kid = 0; kid < workers(); ++kid) kidPorts_.push_back(freeLoopbackPort());
  std::vector<std::uint16_t> ports{squidPort_};
  ports.insert(ports.end(), kidPorts_.begin(), kidPorts_.end());
  // The temporary stream is closed at the end of this statement, so the configuration is
  // completely written before Squid starts.
  std::ofstream(runDir_ / "squid.conf") << squidConfig(ports, runDir_, serviceOptions());
  // -N keeps Squid in one process; with workers, the master stays in the foreground and
  // forks its kids.
  const std::string mode = workers() > 1 ? "--foreground" : "-N";
  squid_ = std::make_unique<support::Process>(
      root_.wrap({"squid", mode, "-f", (runDir_ / "squid.conf").string()}));
  // The shared port alone may answer before all kids are up, so each kid's own port is awaited as
  // well.
  for (const auto port : ports)
    ASSERT_TRUE(acceptsConnections(port, 30s))
        << squid_->err() << support::readFile(runDir_ / "cache.log");
}

pid_t SquidRelay::squidPid() const {
  return static_cast<pid_t>(std::stol(support::readFile(runDir_ / "squid.pid")));
}

// This also runs when SetUp stopped at a failed assertion, so squid_ may still be null.
void SquidRelay::TearDown() {
  if (squid_) {
    squid_->signal(SIGTERM);
    squid_->wait(10s);
  }
  squid_.reset();
  origin_.reset();
  // The overload taking an error code does not throw, so a folder that cannot be removed does not
  // fail the test.
  std::error_code ec;
  fs::remove_all(runDir_, ec);
}

Upstream SquidRelay::post(const std::string& body) {
  const fs::path bodyFile = runDir_ / "body";
  std::ofstream(bodyFile, std::ios::binary) << body;
  // curl's --data-binary sends the file byte for byte, and the empty "Expect:" stops it from
  // asking for a 100 Continue before the body.
  const auto result = support::run(
      {"curl", "-sS", "--max-time", "20", "-x", "http://127.0.0.1:" + std::to_string(squidPort_),
       "-A", browserAgent, "-H", "Content-Type: " + formType, "-H", "Expect:", "--data-binary",
       "@" + bodyFile.string(), loginUrl()});
  EXPECT_EQ(result.status.code, 0) << result.err;
  return parseEcho(result.out);
}

std::string SquidRelay::originUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(originPort_) + path;
}

RawRequest SquidRelay::request(const std::string& method, const std::string& path,
                               const std::string& body, const std::string& contentType,
                               std::size_t chunkSize) const {
  RawRequest request;
  // A request to a proxy names the full URL in its first line. "Connection: close" lets receive()
  // read a reply that has no Content-Length up to its end.
  request.head = method + " " + originUrl(path) + " HTTP/1.1\r\n" +
                 "Host: 127.0.0.1:" + std::to_string(originPort_) + "\r\n" +
                 "User-Agent: " + browserAgent + "\r\n" + "Connection: close\r\n";
  // A POST with an empty body still states its length, as Content-Length: 0 or as a lone final
  // chunk.
  if (!body.empty() || method == "POST") {
    request.head += "Content-Type: " + contentType + "\r\n";
    if (chunkSize > 0) {
      request.head += "Transfer-Encoding: chunked\r\n";
      request.body = chunked(body, chunkSize);
    } else {
      request.head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      request.body = body;
    }
  }
  request.head += "\r\n";
  return request;
}

// Gathers the origin's error lines that begin with "stray"; an empty result means it reported
// none.
std::string SquidRelay::originStrays() const {
  std::istringstream err(origin_->err());
  std::string strays, line;
  while (std::getline(err, line))
    if (line.starts_with("stray")) strays += line + "\n";
  return strays;
}

uid_t SquidRelay::proxyUid() {
  const passwd* user = ::getpwnam("proxy");
  if (!user) throw std::runtime_error("no user proxy");
  return user->pw_uid;
}

std::uint16_t SquidRelay::waitForOriginPort() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string out = origin_->out();
    // Waits for the whole line, since a number read halfway, such as 431 out of 43127, would pass
    // for a port. On timeout the 0 returned below makes SetUp's assertion fail.
    if (out.find('\n') != std::string::npos) return static_cast<std::uint16_t>(std::stoi(out));
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

}  // namespace squid_e2e
