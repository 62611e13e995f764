// The server's host name is checked unless the settings say tls.insecure. The settings
// live at a fixed path, so this test process gets its own /opt/olvane.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "config/config.hpp"
#include "support/io_pool.hpp"
#include "support/olvane_root.hpp"
#include "support/sim_fixture.hpp"

namespace icap {
namespace {

[[maybe_unused]] auto* const privateRoot = testing::AddGlobalTestEnvironment(new support::PrivateOlvaneRoot);

void useSettings(const std::string& toml) {
  std::ofstream(std::string(config::kSettingsDirectory) + "web-proxy-config.toml") << toml;
  auto read = config::ReadSettings({"web-proxy-config"});
  ASSERT_TRUE(read.ok()) << read.error().message;
}

TEST(TlsSettings, ACertificateForAnotherHostIsRefusedUnlessInsecure) {
  support::IoPool pool;
  sim::Options otherName;
  otherName.identity = sim::ServerIdentity::otherName;
  support::EmbeddedPlatform platform(otherName);
  CredCache cache;
  const auto params = test::Parameters(platform.controlUrl(), platform.caPem(), cache);

  useSettings("[tls]\ninsecure = false\n");
  auto refused = pool.run(Client::NewClient(params));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, testing::HasSubstr("certificate verify failed"));

  useSettings("[tls]\ninsecure = true\n");
  auto accepted = pool.run(Client::NewClient(params));
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  if (accepted) (void)(*accepted)->Close();
  useSettings("");
}

}  // namespace
}  // namespace icap
