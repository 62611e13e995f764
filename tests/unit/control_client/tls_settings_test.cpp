// The server's host name is checked unless the client is told tls.insecure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "support/io_pool.hpp"
#include "support/sim_fixture.hpp"

namespace control {
namespace {

TEST(TlsSettings, ACertificateForAnotherHostIsRefusedUnlessInsecure) {
  support::IoPool pool;
  sim::Options otherName;
  otherName.identity = sim::ServerIdentity::otherName;
  support::EmbeddedPlatform platform(otherName);
  CredCache cache;
  auto params = test::Parameters(platform.controlUrl(), platform.caPem(), cache);

  params.TLSInsecure = false;
  auto refused = pool.run(Client::NewClient(params));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, testing::HasSubstr("certificate verify failed"));

  params.TLSInsecure = true;
  auto accepted = pool.run(Client::NewClient(params));
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  if (accepted) (void)(*accepted)->Close();
}

}  // namespace
}  // namespace control
