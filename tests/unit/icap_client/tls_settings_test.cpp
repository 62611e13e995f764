// The server's host name is checked unless the client is told tls.insecure.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace icap {
namespace {

// Both attempts are given the CA from CaPem(), so TLSInsecure is the one setting that differs
// between them.
TEST(TlsSettings, ACertificateForAnotherHostIsRefusedUnlessInsecure) {
  test::Pool pool;
  test::Platform platform(sim::ServerIdentity::otherName);
  CredCache cache;
  auto params = test::Parameters(platform.Url(), platform.CaPem(), cache);

  params.TLSInsecure = false;
  auto refused = pool.Run(Client::NewClient(params));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, testing::HasSubstr("certificate verify failed"));

  params.TLSInsecure = true;
  auto accepted = pool.Run(Client::NewClient(params));
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  // EXPECT_TRUE lets the test run on after a failure, so the client is dereferenced only when
  // there is one.
  if (accepted) (void)(*accepted)->Close();
}

}  // namespace
}  // namespace icap
