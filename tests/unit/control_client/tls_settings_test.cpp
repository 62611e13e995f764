// The server's host name is checked unless the client is told tls.insecure, also when the
// only trust anchor is the CA that issued the server's certificate.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "support/io_pool.hpp"
#include "support/sim_fixture.hpp"

namespace control {
namespace {

// Connects the client to an embedded platform whose certificate names either this host or another
// one, and checks whether the connection is refused. The first test changes only TLSInsecure
// between two attempts on the same server, so the flag alone explains the different results. The
// second trusts just the issuing intermediate and varies the certificate's name.
TEST(TlsSettings, ACertificateForAnotherHostIsRefusedUnlessInsecure) {
  support::IoPool pool;
  sim::Options otherName;
  otherName.identity = sim::ServerIdentity::otherName;
  support::EmbeddedPlatform platform(otherName);
  CredCache cache;
  auto params = test::Parameters(platform.controlUrl(), platform.caPem(), cache);

  // Set explicitly, so the result does not rest on the fixture's default.
  params.TLSInsecure = false;
  auto refused = pool.run(Client::NewClient(params));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message, testing::HasSubstr("certificate verify failed"));

  params.TLSInsecure = true;
  auto accepted = pool.run(Client::NewClient(params));
  EXPECT_TRUE(accepted.ok()) << accepted.error().message;
  // The check above does not end the test, so a failed result must not be dereferenced.
  if (accepted) (void)(*accepted)->Close();
}

TEST(TlsSettings, AnIssuingCaAloneIsEnoughToTrustAndTheHostNameIsStillChecked) {
  support::IoPool pool;
  struct Case {
    const char* name;
    sim::ServerIdentity identity;
    const char* refusal;  // empty: connects
  };
  const Case cases[] = {
      {"certificate for this host", sim::ServerIdentity::loopback, ""},
      {"certificate for another host", sim::ServerIdentity::otherName, "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options options;
    options.identity = c.identity;
    // The server's certificate must come from the intermediate, the one CA the client is given
    // below.
    options.issuer = sim::ServerIssuer::intermediate;
    support::EmbeddedPlatform platform(options);
    CredCache cache;
    // Only the intermediate, not the root above it.
    auto connected = pool.run(Client::NewClient(test::Parameters(platform.controlUrl(), platform.intermediateCaPem(), cache)));
    if (*c.refusal == '\0') {
      EXPECT_TRUE(connected.ok()) << connected.error().message;
      if (connected) (void)(*connected)->Close();
    } else {
      // Fatal, because error() may be read only from a failed result.
      ASSERT_FALSE(connected.ok());
      EXPECT_THAT(connected.error().message, testing::HasSubstr(c.refusal));
    }
  }
}

}  // namespace
}  // namespace control
