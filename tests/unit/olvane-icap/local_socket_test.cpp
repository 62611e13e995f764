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

#include <filesystem>
#include <fstream>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "localframe/localframe.hpp"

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
    served->Serve(::fcntl(manager, F_DUPFD_CLOEXEC, 0), recordAcceptFailure_);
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

}  // namespace
}  // namespace icapd
