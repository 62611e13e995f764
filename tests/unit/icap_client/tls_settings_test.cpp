// The server's host name is checked unless the settings say tls.insecure. The settings
// live at a fixed path, so this test process gets its own /opt/olvane.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "config/config.hpp"

namespace icap {
namespace {

namespace fs = std::filesystem;

// Gives the process a private /opt/olvane before any test (or thread) starts.
class PrivateOlvaneRoot : public testing::Environment {
 public:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "needs root: " << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    std::string dir = (fs::temp_directory_path() / "icap-client-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    dir_ = dir;
    fs::create_directories("/opt/olvane");
    ASSERT_EQ(::mount(dir_.c_str(), "/opt/olvane", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    fs::create_directories("/opt/olvane/etc");
  }
  void TearDown() override {
    ::umount("/opt/olvane");
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

 private:
  fs::path dir_;
};

[[maybe_unused]] auto* const privateRoot = testing::AddGlobalTestEnvironment(new PrivateOlvaneRoot);

void useSettings(const std::string& toml) {
  std::ofstream(std::string(config::kSettingsDirectory) + "web-proxy-config.toml") << toml;
  auto read = config::ReadSettings({"web-proxy-config"});
  ASSERT_TRUE(read.ok()) << read.error().message;
}

TEST(TlsSettings, ACertificateForAnotherHostIsRefusedUnlessInsecure) {
  test::Pool pool;
  test::Platform platform(sim::ServerIdentity::otherName);
  CredCache cache;
  const auto params = test::Parameters(platform.Url(), platform.CaPem(), cache);

  useSettings("[tls]\ninsecure = false\n");
  auto refused = pool.Run(Client::NewClient(params));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, testing::HasSubstr("certificate verify failed"));

  useSettings("[tls]\ninsecure = true\n");
  auto accepted = pool.Run(Client::NewClient(params));
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  if (accepted) (void)(*accepted)->Close();
  useSettings("");
}

}  // namespace
}  // namespace icap
