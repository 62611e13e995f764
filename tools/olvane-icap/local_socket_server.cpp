#include "local_socket_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/as_tuple.hpp"
#include "common/task_failure.hpp"
#include "logging/logging.hpp"
#include "pool.hpp"

namespace icapd {
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string errnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

bool outOfResources(int error) { return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM; }

// The reading of a frame stops at end of stream, but never reads more than the largest
// well-formed frame: bytes beyond it could only follow the body, which is ignored anyway.
bool frameComplete(const std::string& received) { return received.size() > localframe::kDaemonMaxFrameLength; }

enum class Read { ended, wouldBlock };

// Reads what the peer has already sent, without waiting for more. The module writes its
// frame and shuts down its side before it reads, so the frame and the end of stream are
// nearly always there by the time the connection is accepted.
Read readAvailable(int connection, std::string& received) {
  char chunk[16384];
  while (!frameComplete(received)) {
    const ssize_t n = ::recv(connection, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) break;  // end of stream
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::wouldBlock;
    logging::Errorf("Error {}", errnoText(errno));
    break;
  }
  return Read::ended;
}

// Reads the rest of a frame whose sender is still writing.
asio::awaitable<void> readRest(Socket& connection, std::string& received) {
  char chunk[16384];
  while (!frameComplete(received)) {
    auto [ec, n] = co_await connection.async_read_some(asio::buffer(chunk), common::asTuple);
    received.append(chunk, n);
    if (ec == asio::error::eof || ec == asio::error::operation_aborted) break;  // aborted: out of time
    if (ec) {
      logging::Errorf("Error {}", ec.message());
      break;
    }
  }
}

// Writes what is left of a reply and closes. Write failures are not reported: the
// connection is closed either way. The reply may hold a password: its storage is wiped
// when this ends.
asio::awaitable<void> writeAndClose(Socket connection, secret::Bytes reply) {
  co_await asio::async_write(connection, asio::buffer(reply.data(), reply.size()), common::asTuple);
  boost::system::error_code ignored;
  connection.close(ignored);
}

// Whether the peer has closed its socket: a hang-up, both directions shut. A peer that has
// only ended its frame (shut down its writing) is still there to read the reply.
bool peerHungUp(int connection) {
  pollfd state{connection, 0, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)) != 0;
}

enum class Listener { none, stale, live };

// What the socket file at `path` is: a connect tells a live listener from a file that
// nobody serves (a socket left by a process that ended, or any other file). Fails when
// the probe's own socket cannot be made (the descriptor table full): then nobody can tell.
common::Result<Listener> probeListener(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Listener::stale;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return common::fail("{}", errnoText(errno));
  const int connected = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(probe);
  if (connected == 0 || error == EAGAIN) return Listener::live;  // EAGAIN: its queue is full
  if (error == ENOENT) return Listener::none;
  return Listener::stale;  // ECONNREFUSED: nobody listens; ENOTSOCK and the like: no socket
}

}  // namespace

LocalSocketServer::LocalSocketServer(asio::io_context& io, Evaluator evaluate, std::filesystem::path path)
    : io_(io), evaluate_(std::move(evaluate)), path_(std::move(path)) {}

LocalSocketServer::~LocalSocketServer() {
  Close();
  if (acceptThread_.joinable()) acceptThread_.join();
  if (listener_ >= 0) ::close(listener_);
  if (wake_ >= 0) ::close(wake_);
}

common::Result<void> LocalSocketServer::RemoveSocketFile() {
  // Our own socket is removed at a stop while it still listens; any other live one is
  // another process's (a socket unit, a daemon started by hand), and its clients would
  // get "no such file" until it is made again.
  if (!ownsSocketFile_) {
    const common::Result<Listener> found = probeListener(path_.string());
    if (!found)
      return common::fail("listen unix {}: cannot tell whether another process listens on it: {}", path_.string(),
                          found.error());
    if (*found == Listener::live) return common::fail("listen unix {}: another process listens on it", path_.string());
  }
  std::error_code ec;
  if (std::filesystem::symlink_status(path_, ec).type() != std::filesystem::file_type::not_found) {
    if (!std::filesystem::remove(path_, ec) && ec) return common::fail("remove {}: {}", path_.string(), ec.message());
  }
  return {};
}

common::Result<void> LocalSocketServer::Listen(AcceptFailure onAcceptFailure) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = path_.string();
  if (path.size() >= sizeof address.sun_path) return common::fail("listen unix {}: {}", path, errnoText(ENAMETOOLONG));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) return common::fail("listen unix {}: {}", path, errnoText(errno));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(listener);
    return common::fail("listen unix {}: {}", path, errnoText(error));
  }
  ownsSocketFile_ = true;
  auto started = startAccepting(listener, std::move(onAcceptFailure));
  if (started) logging::Infof("Listening {}", path);
  return started;
}

common::Result<void> LocalSocketServer::Serve(int listener, AcceptFailure onAcceptFailure) {
  // Handed-over descriptors are inherited on purpose; this one must go no further. It is
  // waited on with poll, and a connection gone before it is taken must not block accept.
  const int flags = ::fcntl(listener, F_GETFL);
  if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0 || ::fcntl(listener, F_SETFD, FD_CLOEXEC) != 0)
    return common::fail("listen unix {}: {}", path_.string(), errnoText(errno));
  auto started = startAccepting(listener, std::move(onAcceptFailure));
  if (started) logging::Infof("Listening {} (socket handed over by the service manager)", path_.string());
  return started;
}

common::Result<void> LocalSocketServer::startAccepting(int listener, AcceptFailure onAcceptFailure) {
  listener_ = listener;
  // Without it the accept thread could not be told to stop.
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) return common::fail("listen unix {}: eventfd: {}", path_.string(), errnoText(errno));
  onAcceptFailure_ = std::move(onAcceptFailure);
  try {
    acceptThread_ = std::jthread([this] { ExitOnUnhandledException([this] { acceptLoop(); }); });
  } catch (const std::system_error& e) {  // no thread to be had
    return common::fail("listen unix {}: accept thread: {}", path_.string(), e.code().message());
  }
  return {};
}

void LocalSocketServer::Close() {
  // The eventfd wakes the accept thread; the listener stays open until the thread is gone,
  // so its number cannot be reused under it. A handed-over socket is shared with the
  // service manager and must go on listening for the next process.
  if (closing_.exchange(true) || listener_ < 0) return;
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

void LocalSocketServer::StopAccepting() {
  Close();
  if (acceptThread_.joinable()) acceptThread_.join();
}

bool LocalSocketServer::awaitConnection() {
  pollfd waits[] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) {
      onAcceptFailure_(common::fail("accept unix {}: {}", path_.string(), errnoText(errno)));
      return false;
    }
    if (closing_ || waits[1].revents != 0) return false;
    if (waits[0].revents != 0) return true;
  }
}

void LocalSocketServer::acceptLoop() {
  for (;;) {
    if (closing_) {
      if (ownsSocketFile_) serveQueued();
      return;
    }
    // The listener does not block: under load the next connection is already queued, and
    // only an empty queue costs a wait in poll.
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      // Taken, even as a stop begins: it is answered, and the stop waits for it.
      serve(connection);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!awaitConnection() && !closing_) return;  // failed, and reported
      continue;
    }
    // A connection the peer gave up on before it was taken, or a signal: go on.
    if (errno == ECONNABORTED || errno == EINTR) continue;
    if (outOfResources(errno)) {
      pauseOnFullTable(errno);
      continue;
    }
    onAcceptFailure_(common::fail("accept unix {}: {}", path_.string(), errnoText(errno)));
    return;
  }
}

// The table full at a stop: the exchanges still running give descriptors back soon, so
// accepting is retried for a while; then the rest of the queue is left to be closed with
// the socket, and the log says so.
void LocalSocketServer::serveQueued() {
  const Clock::time_point giveUpAt = Clock::now() + kQueuedAtStopLimit;
  for (;;) {
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      serve(connection);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (!outOfResources(errno)) return;  // EAGAIN: the queue is empty
    if (Clock::now() >= giveUpAt) {
      logging::Warningf("accept: {}: the connections still queued at the stop are closed unanswered",
                        errnoText(errno));
      return;
    }
    pauseOnFullTable(errno);
  }
}

// The descriptor table or the kernel's memory is full: connections being served will give
// some back, so the loop waits a little and accepts again instead of ending the service.
void LocalSocketServer::pauseOnFullTable(int error) {
  const Clock::time_point now = Clock::now();
  if (now - lastFullTableWarning_ >= kFullTableWarningInterval) {
    lastFullTableWarning_ = now;
    logging::Warningf("accept: {}, retrying", errnoText(error));
  }
  std::this_thread::sleep_for(kFullTablePause);
}

// A frame answered without a resolve is read, decided and answered here, on the accept
// thread; a sender still writing goes on as a coroutine.
void LocalSocketServer::serve(int connection) {
  const Clock::time_point accepted = Clock::now();
  ++inFlight_;
  logging::Debugf("Client connected");
  std::string received;
  if (readAvailable(connection, received) == Read::ended) return answer(connection, std::move(received), accepted);
  if (auto socket = adopt(connection))
    asio::co_spawn(io_, finishReading(std::move(*socket), std::move(received), accepted), common::rethrowFailure);
  else
    dropped();
}

void LocalSocketServer::ended(std::optional<FrameFault> fault, Clock::time_point accepted) {
  evaluate_.finished(fault, Clock::now() - accepted);
  --inFlight_;
}

asio::awaitable<void> LocalSocketServer::finishReading(Socket connection, std::string received,
                                                       Clock::time_point accepted) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kFrameReadLimit);
  const auto first = co_await (readRest(connection, received) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    // The module gives up after its own 11 s; a peer slower than that is stuck or hostile.
    logging::Debugf("Closing a connection whose frame did not arrive within {} s", kFrameReadLimit.count());
    ended(FrameFault::malformed, accepted);
    co_return;
  }
  boost::system::error_code ec;
  const int descriptor = connection.release(ec);
  if (ec) {
    dropped();  // closed with the socket
    co_return;
  }
  answer(descriptor, std::move(received), accepted);
}

void LocalSocketServer::answer(int connection, std::string received, Clock::time_point accepted) {
  FrameResult frame = DecodeFrame(received);
  if (auto* request = std::get_if<DecodedRequest>(&frame.value)) {
    if (std::optional<evaluation::Login> login = evaluate_.decide(*request)) {
      if (peerHungUp(connection)) {
        // Its password would be released to nobody.
        logging::Debugf("Peer hung up before its login was substituted");
        ::close(connection);
        evaluate_.peerGone(*login);
        ended(std::nullopt, accepted);
        return;
      }
      if (auto socket = adopt(connection))
        asio::co_spawn(io_,
                       substituteAndReply(std::move(*socket), std::move(*login), std::move(request->body), accepted),
                       common::rethrowFailure);
      else
        dropped();
      return;
    }
  } else if (std::get<FrameOutcome>(frame.value) != FrameOutcome::ReplyNope) {
    ::close(connection);  // no reply at all
    ended(frame.fault, accepted);
    return;
  }
  const bool decoded = std::holds_alternative<DecodedRequest>(frame.value);
  const std::optional<FrameFault> fault = decoded ? std::nullopt : std::optional(frame.fault);
  if (sendNope(connection, accepted, fault)) ended(fault, accepted);
}

// "NOPE" is four bytes into an empty socket buffer: written at once, unless the buffer is
// somehow full, when the rest waits for the peer on the io_context.
bool LocalSocketServer::sendNope(int connection, Clock::time_point accepted, std::optional<FrameFault> fault) {
  logging::Debugf("Sending NOP");
  const std::string_view nope = localframe::kNopeReply;
  ssize_t n;
  do {
    n = ::send(connection, nope.data(), nope.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (wouldBlock || (n >= 0 && static_cast<std::size_t>(n) < nope.size())) {
    if (auto socket = adopt(connection)) {
      asio::co_spawn(
          io_, writeRestAndEnd(std::move(*socket), secret::Bytes(nope.substr(wouldBlock ? 0 : n)), accepted, fault),
          common::rethrowFailure);
      return false;
    }
    return true;
  }
  ::close(connection);  // a failed write is not reported: the connection is closed either way
  return true;
}

asio::awaitable<void> LocalSocketServer::writeRestAndEnd(Socket connection, secret::Bytes rest,
                                                         Clock::time_point accepted, std::optional<FrameFault> fault) {
  co_await writeAndClose(std::move(connection), std::move(rest));
  ended(fault, accepted);
}

// The connection as a socket of the io_context, which then owns the descriptor.
std::optional<LocalSocketServer::Socket> LocalSocketServer::adopt(int connection) {
  Socket socket(io_);
  boost::system::error_code ec;
  socket.assign(asio::local::stream_protocol(), connection, ec);
  if (ec) {
    logging::Errorf("Error {}", ec.message());
    ::close(connection);
    return std::nullopt;
  }
  return socket;
}

asio::awaitable<void> LocalSocketServer::substituteAndReply(Socket connection, evaluation::Login login,
                                                             std::string body, Clock::time_point accepted) {
  evaluation::Reply reply = co_await evaluate_.substitute(std::move(login), std::move(body));
  // Not one co_await over a conditional expression: g++ 12 destroys such a temporary twice.
  secret::Bytes answer;
  if (reply) {
    logging::Debugf("writing response");
    answer = std::move(*reply);
  } else {
    logging::Debugf("Sending NOP");
    answer = secret::Bytes(localframe::kNopeReply);
  }
  co_await writeAndClose(std::move(connection), std::move(answer));
  ended(std::nullopt, accepted);
}

}  // namespace icapd
