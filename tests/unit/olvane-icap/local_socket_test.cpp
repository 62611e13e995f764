// The local socket server's own part of start and stop: failures come back as values,
// the process's fate stays with its caller.

#include "local_socket_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "localframe/localframe.hpp"
#include "support/full_descriptor_table.hpp"

namespace icapd {
namespace {

namespace fs = std::filesystem;

class LocalSocket : public testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }

  static fs::path makeDirectory() {
    std::string pattern = (fs::temp_directory_path() / "local-socket-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
  }

  // Answers every frame "NOPE".
  static Evaluator nopeEvaluator() {
    return {[](const DecodedRequest&) { return std::optional<evaluation::Login>(); },
            [](evaluation::Login, std::string) -> boost::asio::awaitable<evaluation::Reply> {
              co_return evaluation::kLeaveUnchanged;
            }};
  }

  LocalSocketServer server(const fs::path& path) { return LocalSocketServer(io_, nopeEvaluator(), path); }

  const fs::path dir_ = makeDirectory();
  boost::asio::io_context io_;
  std::vector<std::string> acceptFailures_;
  const LocalSocketServer::AcceptFailure recordAcceptFailure_ = [this](const common::Error& reason) {
    acceptFailures_.push_back(reason.message);
  };
};

TEST_F(LocalSocket, FailuresToRemoveOrListenAreReturned) {
  const fs::path absent = dir_ / "absent" / "socket";
  auto unlistenable = server(absent);
  EXPECT_TRUE(unlistenable.RemoveSocketFile().ok()) << "nothing to remove is no failure";
  auto listened = unlistenable.Listen(recordAcceptFailure_);
  ASSERT_FALSE(listened.ok());
  EXPECT_EQ(listened.error().message, "listen unix " + absent.string() + ": No such file or directory");

  const fs::path busy = dir_ / "busy";
  fs::create_directories(busy / "inside");
  auto removed = server(busy).RemoveSocketFile();
  ASSERT_FALSE(removed.ok());
  EXPECT_THAT(removed.error().message, testing::StartsWith("remove " + busy.string() + ": "));
}

TEST_F(LocalSocket, ReplacesAStaleFileAndClosesQuietly) {
  const fs::path path = dir_ / "socket";
  std::ofstream(path) << "stale";
  auto listening = server(path);
  ASSERT_TRUE(listening.RemoveSocketFile().ok());
  ASSERT_TRUE(listening.Listen(recordAcceptFailure_).ok());
  EXPECT_TRUE(fs::is_socket(path));

  io_.poll();  // the accept loop is waiting
  listening.Close();
  io_.run();
  EXPECT_TRUE(acceptFailures_.empty()) << acceptFailures_.front();
  ASSERT_TRUE(listening.RemoveSocketFile().ok());
  EXPECT_FALSE(fs::exists(path));
}

// A socket handed over by the service manager is served as it is, and stays listening when
// the server stops: connections that arrive afterwards wait in its queue for the next
// process, which serves them.
TEST_F(LocalSocket, AHandedOverSocketKeepsListeningForTheNextProcess) {
  const fs::path path = dir_ / "socket";
  const int manager = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(manager, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(manager, 16), 0);
  // What the module does: connect, send a frame, shut down writing, read the answer.
  const auto exchange = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string answer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const std::string frame =
          localframe::encode("https://portal.example/login", {"", "text/plain", "Mozilla/5.0"}, "body").value();
      (void)!::write(fd, frame.data(), frame.size());
      ::shutdown(fd, SHUT_WR);
      char chunk[64];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
  };

  // A frame that is not all there when its connection is taken is read on the io_context.
  auto work = boost::asio::make_work_guard(io_);
  std::thread io([&] { io_.run(); });
  // Each lives until the io_context is done with what it handed there.
  std::optional<LocalSocketServer> processes[2];
  for (auto& served : processes) {
    SCOPED_TRACE(&served - processes);
    served.emplace(io_, nopeEvaluator(), path);
    EXPECT_TRUE(served->Serve(::fcntl(manager, F_DUPFD_CLOEXEC, 0), recordAcceptFailure_).ok());
    EXPECT_FALSE(served->ownsSocketFile());
    EXPECT_EQ(exchange(), "NOPE");
    served->StopAccepting();
  }
  work.reset();
  io.join();
  // No process serves now, yet a connection is taken into the queue, not refused.
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  EXPECT_TRUE(fs::is_socket(path));
  EXPECT_TRUE(acceptFailures_.empty()) << acceptFailures_.front();
  ::close(waiting);
  ::close(manager);
}

// A listening socket at `path` made as the service manager (or another daemon) makes it.
int listeningAt(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A peer connected to `path` that has sent `bytes`; -1 when it cannot connect.
int peerThatSent(const fs::path& path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string readToEnd(int fd) {
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char chunk[64];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<size_t>(n));
  return answer;
}

bool eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5)))
    if (done()) return true;
  return done();
}

const std::string kLoginFrame =
    localframe::encode("https://portal.example/login", {"", "text/plain", "Mozilla/5.0"}, "body").value();

// Every frame is a login; substitutions and peers found gone are counted.
struct CountingEvaluator {
  std::atomic<int> substituted{0};
  std::atomic<int> gone{0};

  Evaluator evaluator() {
    Evaluator e;
    e.decide = [](const DecodedRequest&) { return std::optional<evaluation::Login>(evaluation::Login{}); };
    e.substitute = [this](evaluation::Login, std::string) -> boost::asio::awaitable<evaluation::Reply> {
      ++substituted;
      co_return std::string("REPLACED");
    };
    e.peerGone = [this](const evaluation::Login&) { ++gone; };
    return e;
  }
};

// A login whose peer closed its socket while waiting (the daemon stopped meanwhile) is
// not substituted: its password would go to nobody. A peer that has only ended its frame
// is answered.
TEST_F(LocalSocket, ALoginWhosePeerHasGoneIsNotSubstituted) {
  const fs::path path = dir_ / "socket";
  const int manager = listeningAt(path);
  ASSERT_GE(manager, 0);
  const int gone = peerThatSent(path, kLoginFrame), waiting = peerThatSent(path, kLoginFrame);
  ASSERT_GE(gone, 0);
  ASSERT_GE(waiting, 0);
  ::shutdown(gone, SHUT_WR);
  ::close(gone);  // queued, not yet accepted: as while the daemon is stopped
  ::shutdown(waiting, SHUT_WR);

  CountingEvaluator counts;
  auto work = boost::asio::make_work_guard(io_);
  std::thread io([&] { io_.run(); });
  {
    LocalSocketServer served(io_, counts.evaluator(), path);
    EXPECT_TRUE(served.Serve(manager, recordAcceptFailure_).ok());
    EXPECT_EQ(readToEnd(waiting), "REPLACED");
    EXPECT_TRUE(eventually([&] { return counts.gone == 1 && served.exchangesInFlight() == 0; }));
    EXPECT_EQ(counts.substituted, 1) << "asked for a peer that had gone";
    served.StopAccepting();
    work.reset();
    io.join();
  }
  ::close(waiting);
}

// The stop counts every connection accepted, a frame still arriving among them, and that
// connection is answered once its frame is whole.
TEST_F(LocalSocket, TheStopCountsAConnectionWhoseFrameIsStillArriving) {
  const fs::path path = dir_ / "socket";
  auto work = boost::asio::make_work_guard(io_);
  std::thread io([&] { io_.run(); });
  {
    LocalSocketServer served(io_, nopeEvaluator(), path);
    ASSERT_TRUE(served.Listen(recordAcceptFailure_).ok());
    const int peer = peerThatSent(path, kLoginFrame.substr(0, 10));
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(eventually([&] { return served.exchangesInFlight() == 1; }));
    served.StopAccepting();
    EXPECT_EQ(served.exchangesInFlight(), 1u) << "the stop would cut it";
    ASSERT_EQ(::write(peer, kLoginFrame.data() + 10, kLoginFrame.size() - 10),
              static_cast<ssize_t>(kLoginFrame.size() - 10));
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(readToEnd(peer), "NOPE");
    EXPECT_TRUE(eventually([&] { return served.exchangesInFlight() == 0; }));
    ::close(peer);
    work.reset();
    io.join();
  }
}

// A socket file that another process listens on (a socket unit, a daemon started by hand)
// is never removed; a stale one is.
TEST_F(LocalSocket, NeverRemovesASocketAnotherProcessListensOn) {
  const fs::path path = dir_ / "socket";
  const int other = listeningAt(path);
  ASSERT_GE(other, 0);
  auto removed = server(path).RemoveSocketFile();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message, "listen unix " + path.string() + ": another process listens on it");
  EXPECT_TRUE(fs::is_socket(path));
  ::close(other);  // now a stale file: nobody listens
  EXPECT_TRUE(server(path).RemoveSocketFile().ok());
  EXPECT_FALSE(fs::exists(path));
}

// A stop while the descriptor table is full: the connections still in the server's own
// queue are accepted once the exchanges give descriptors back, not closed unanswered.
TEST_F(LocalSocket, AStopWithTheTableFullStillAnswersTheQueue) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan's vptr check, built in with AddressSanitizer here, needs free descriptors.
  GTEST_SKIP() << "UBSan's vptr check needs free descriptors";
#endif
  const fs::path path = dir_ / "socket";
  auto work = boost::asio::make_work_guard(io_);
  std::thread io([&] { io_.run(); });
  LocalSocketServer served(io_, nopeEvaluator(), path);
  ASSERT_TRUE(served.Listen(recordAcceptFailure_).ok());
  const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(peer, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  {
    support::FullDescriptorTable table;
    ASSERT_TRUE(table.full());
    // Queued: the server cannot take it while the table is full.
    ASSERT_EQ(::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::write(peer, kLoginFrame.data(), kLoginFrame.size()), static_cast<ssize_t>(kLoginFrame.size()));
    ::shutdown(peer, SHUT_WR);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Descriptors come back while the stop waits on the accept thread.
    std::thread giveBack([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      table.release();
    });
    served.StopAccepting();
    giveBack.join();
  }
  EXPECT_EQ(readToEnd(peer), "NOPE");
  ::close(peer);
  EXPECT_TRUE(eventually([&] { return served.exchangesInFlight() == 0; }));
  EXPECT_TRUE(acceptFailures_.empty()) << acceptFailures_.front();
  work.reset();
  io.join();
}

}  // namespace
}  // namespace icapd
