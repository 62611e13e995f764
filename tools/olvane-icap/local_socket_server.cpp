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

  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return common::fail("listen unix {}: {}", path, errnoText(errno));
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(listener);
    return common::fail("listen unix {}: {}", path, errnoText(error));
  }
  ownsSocketFile_ = true;
  logging::Infof("Listening {}", path);
  startAccepting(listener, std::move(onAcceptFailure));
  return {};
}

void LocalSocketServer::Serve(int listener, AcceptFailure onAcceptFailure) {
  // Handed-over descriptors are inherited on purpose; this one must go no further. It is
  // waited on with poll, and a connection gone before it is taken must not block accept.
  ::fcntl(listener, F_SETFD, FD_CLOEXEC);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  logging::Infof("Listening {} (socket handed over by the service manager)", path_.string());
  startAccepting(listener, std::move(onAcceptFailure));
}

void LocalSocketServer::startAccepting(int listener, AcceptFailure onAcceptFailure) {
  listener_ = listener;
  onAcceptFailure_ = std::move(onAcceptFailure);
  acceptThread_ = std::jthread([this] { ExitOnUnhandledException([this] { acceptLoop(); }); });
}

void LocalSocketServer::Close() {
  // Shutting the listener down wakes the accept thread; the descriptor itself stays open
  // until the thread is gone, so its number cannot be reused under it. A handed-over
  // socket is shared with the service manager and must go on listening for the next
  // process: only the thread is woken.
  if (closing_.exchange(true) || listener_ < 0) return;
  if (!ownsSocketFile_) {
    const std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    return;
  }
  ::shutdown(listener_, SHUT_RDWR);
}

void LocalSocketServer::StopAccepting() {
  Close();
  if (acceptThread_.joinable()) acceptThread_.join();
}

bool LocalSocketServer::awaitConnection() {
  pollfd waits[] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    if (::poll(waits, wake_ >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
      onAcceptFailure_(common::fail("accept unix {}: {}", path_.string(), errnoText(errno)));
      return false;
    }
    if (closing_ || waits[1].revents != 0) return false;
    if (waits[0].revents != 0) return true;
  }
}

void LocalSocketServer::acceptLoop() {
  for (;;) {
    if (!ownsSocketFile_ && !awaitConnection()) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (closing_) {
      if (connection >= 0) ::close(connection);
      return;  // listener closed
    }
    if (connection >= 0) {
      serve(connection);
      continue;
    }
    // A connection the peer gave up on before it was taken, or a signal: go on.
    if (errno == ECONNABORTED || errno == EINTR || errno == EAGAIN) continue;
    if (outOfResources(errno)) {
      pauseOnFullTable(errno);
      continue;
    }
    onAcceptFailure_(common::fail("accept unix {}: {}", path_.string(), errnoText(errno)));
    return;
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
  logging::Debugf("Client connected");
  std::string received;
  if (readAvailable(connection, received) == Read::ended) return answer(connection, std::move(received), accepted);
  if (auto socket = adopt(connection))
    asio::co_spawn(io_, finishReading(std::move(*socket), std::move(received), accepted), common::rethrowFailure);
}

asio::awaitable<void> LocalSocketServer::finishReading(Socket connection, std::string received,
                                                       Clock::time_point accepted) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kFrameReadLimit);
  const auto first = co_await (readRest(connection, received) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    // The module gives up after its own 11 s; a peer slower than that is stuck or hostile.
    logging::Debugf("Closing a connection whose frame did not arrive within {} s", kFrameReadLimit.count());
    evaluate_.finished(FrameFault::malformed, Clock::now() - accepted);
    co_return;
  }
  boost::system::error_code ec;
  const int descriptor = connection.release(ec);
  if (ec) co_return;  // closed with the socket
  answer(descriptor, std::move(received), accepted);
}

void LocalSocketServer::answer(int connection, std::string received, Clock::time_point accepted) {
  FrameResult frame = DecodeFrame(received);
  if (auto* request = std::get_if<DecodedRequest>(&frame.value)) {
    if (std::optional<evaluation::Login> login = evaluate_.decide(*request)) {
      if (auto socket = adopt(connection)) {
        ++substituting_;  // before the spawn: a stop that counts none must find none to come
        asio::co_spawn(io_,
                       substituteAndReply(std::move(*socket), std::move(*login), std::move(request->body), accepted),
                       common::rethrowFailure);
      }
      return;
    }
  } else if (std::get<FrameOutcome>(frame.value) != FrameOutcome::ReplyNope) {
    ::close(connection);  // no reply at all
    evaluate_.finished(frame.fault, Clock::now() - accepted);
    return;
  }
  sendNope(connection);
  const bool decoded = std::holds_alternative<DecodedRequest>(frame.value);
  evaluate_.finished(decoded ? std::nullopt : std::optional(frame.fault), Clock::now() - accepted);
}

// "NOPE" is four bytes into an empty socket buffer: written at once, unless the buffer is
// somehow full, when the rest waits for the peer on the io_context.
void LocalSocketServer::sendNope(int connection) {
  logging::Debugf("Sending NOP");
  const std::string_view nope = localframe::kNopeReply;
  ssize_t n;
  do {
    n = ::send(connection, nope.data(), nope.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  const bool wouldBlock = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  if (wouldBlock || (n >= 0 && static_cast<std::size_t>(n) < nope.size())) {
    if (auto socket = adopt(connection))
      asio::co_spawn(io_, writeAndClose(std::move(*socket), secret::Bytes(nope.substr(wouldBlock ? 0 : n))),
                     common::rethrowFailure);
    return;
  }
  ::close(connection);  // a failed write is not reported: the connection is closed either way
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
  evaluate_.finished(std::nullopt, Clock::now() - accepted);
  --substituting_;
}

}  // namespace icapd
