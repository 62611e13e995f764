#pragma once
// The daemon's side of the local adaptation socket: one connection per request, carrying
// one frame in and one reply ("NOPE" or the replacement body) out.
//
// Nearly every frame is answered "NOPE" straight from what the daemon knows, and the
// proxy waits for each answer, so that path is kept as short as the kernel allows: a
// thread of the server's own blocks in accept, reads the frame the module has already
// written and shut down, decides and answers, with no scheduling in between. A peer still
// writing, a reply that does not fit the socket buffer and every login to substitute go on
// as coroutines on the daemon's io_context, so a slow peer or a slow instance holds up
// nobody else. A login whose peer has hung up by the time it is decided (the module gave
// up waiting, e.g. while the daemon was stopped) is dropped before the platform is asked. The accept thread never waits for anything but the next connection, or a
// short pause when the descriptor table is full. A peer that has not finished its frame
// 15 s after it was accepted (the module itself gives up after 11 s) is closed unanswered.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/result.hpp"
#include "evaluation/decision.hpp"
#include "evaluation/reply.hpp"
#include "frame.hpp"

namespace icapd {

// The evaluation of one decoded request, in its two steps: the decision, which answers
// most requests at once and runs on the accept thread, and the substitution, which waits
// for the announcing instance and so runs as a coroutine.
struct Evaluator {
  std::function<std::optional<evaluation::Login>(const DecodedRequest&)> decide;
  std::function<boost::asio::awaitable<evaluation::Reply>(evaluation::Login, std::string body)> substitute;
  // Told as each exchange ends (answered, or closed unanswered), on the thread that ends
  // it: the time from accept, and the frame's fault when it did not decode. Runs on the
  // accept thread for most exchanges, so it must not block.
  std::function<void(std::optional<FrameFault> fault, std::chrono::nanoseconds took)> finished =
      [](std::optional<FrameFault>, std::chrono::nanoseconds) {};
  // Told of a login whose peer hung up before its password was asked for (the module gave
  // up waiting and let its request go on unchanged): nothing is asked, nothing substituted.
  std::function<void(const evaluation::Login&)> peerGone = [](const evaluation::Login&) {};
};

class LocalSocketServer {
 public:
  // Told when accepting fails for good ("accept unix <path>: <reason>"), on the accept
  // thread; the accept loop has ended by then.
  using AcceptFailure = std::function<void(const common::Error& reason)>;

  LocalSocketServer(boost::asio::io_context& io, Evaluator evaluate,
                    std::filesystem::path path = localframe::kSocketPath);
  // Stops accepting and waits for the accept thread; connections handed to the io_context
  // finish there.
  ~LocalSocketServer();
  LocalSocketServer(const LocalSocketServer&) = delete;
  LocalSocketServer& operator=(const LocalSocketServer&) = delete;

  // Removes the socket file if there is one: a stale one before Listen, ours at a stop.
  // Fails with "remove <path>: <reason>", and leaves a socket that another process listens
  // on in place: "listen unix <path>: another process listens on it".
  common::Result<void> RemoveSocketFile();

  // Listens (the file's mode follows the process's file-creation mask) and starts the
  // accept thread. Fails with "listen unix <path>: <reason>".
  common::Result<void> Listen(AcceptFailure onAcceptFailure);
  // Serves a listening socket that the service manager made and handed over, and takes
  // ownership of the descriptor. Its file is the manager's: it outlives this process, and
  // connections that arrive while no daemon runs wait in its queue. Fails with
  // "listen unix <path>: <reason>" when the server cannot make what it needs to stop.
  common::Result<void> Serve(int listener, AcceptFailure onAcceptFailure);
  // Whether the socket file is this process's own (Listen), to be removed at a stop.
  bool ownsSocketFile() const { return ownsSocketFile_; }

  // Stops accepting; connections being served finish on their own. Callable from any
  // thread, more than once.
  void Close();
  // Close, then waits for the accept thread to finish the exchange it was deciding, so that
  // every connection it took is counted in exchangesInFlight. A socket of the server's own
  // has the connections already in its queue taken and served first: nobody would take
  // them later. Not on the accept thread.
  void StopAccepting();
  // Connections accepted whose exchange has not ended yet: frames still arriving, logins
  // waiting for their password, replies being written.
  std::size_t exchangesInFlight() const { return inFlight_; }

 private:
  using Socket = boost::asio::local::stream_protocol::socket;
  using Clock = std::chrono::steady_clock;

  static constexpr auto kFrameReadLimit = std::chrono::seconds(15);
  static constexpr auto kFullTablePause = std::chrono::milliseconds(50);
  static constexpr auto kFullTableWarningInterval = std::chrono::seconds(1);
  // How long a stop retries accepting its own socket's queue while the table is full. The
  // retries hold the thread that stops; the exchanges that give descriptors back run on
  // the pool's others.
  static constexpr auto kQueuedAtStopLimit = std::chrono::seconds(1);

  common::Result<void> startAccepting(int listener, AcceptFailure onAcceptFailure);
  void acceptLoop();
  // Waits until a connection is due (true), or Close or a failure, which is reported
  // (false).
  bool awaitConnection();
  // At Close, for a socket of the server's own: serves what its queue holds.
  void serveQueued();
  // The end of an accepted connection's exchange, reported or not.
  void ended(std::optional<FrameFault> fault, Clock::time_point accepted);
  void dropped() { --inFlight_; }
  void pauseOnFullTable(int error);
  void serve(int connection);
  boost::asio::awaitable<void> finishReading(Socket connection, std::string received, Clock::time_point accepted);
  void answer(int connection, std::string received, Clock::time_point accepted);
  // True when the reply was written here; else its end is reported once written.
  bool sendNope(int connection, Clock::time_point accepted, std::optional<FrameFault> fault);
  boost::asio::awaitable<void> writeRestAndEnd(Socket connection, secret::Bytes rest, Clock::time_point accepted,
                                               std::optional<FrameFault> fault);
  std::optional<Socket> adopt(int connection);
  boost::asio::awaitable<void> substituteAndReply(Socket connection, evaluation::Login login, std::string body,
                                                  Clock::time_point accepted);

  boost::asio::io_context& io_;
  Evaluator evaluate_;
  std::filesystem::path path_;
  int listener_ = -1;
  bool ownsSocketFile_ = false;
  int wake_ = -1;  // eventfd that wakes the accept thread at Close
  std::atomic<bool> closing_{false};
  std::atomic<std::size_t> inFlight_{0};
  AcceptFailure onAcceptFailure_;
  Clock::time_point lastFullTableWarning_{};  // the accept thread's own
  std::jthread acceptThread_;  // last: joined before anything it uses is gone
};

}  // namespace icapd
