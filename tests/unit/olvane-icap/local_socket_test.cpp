// The local socket server's own part of start and stop: failures come back as values,
// the process's fate stays with its caller.

#include "local_socket_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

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

  LocalSocketServer server(const fs::path& path) {
    return LocalSocketServer(
        io_,
        {[](const DecodedRequest&) { return std::optional<evaluation::Login>(); },
         [](evaluation::Login, std::string) -> boost::asio::awaitable<evaluation::Reply> {
           co_return evaluation::kLeaveUnchanged;
         }},
        path);
  }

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

}  // namespace
}  // namespace icapd
