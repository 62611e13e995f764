#include "enrollment/http_fetcher.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "../https/test_server.hpp"
#include "test_pki.hpp"

namespace enrollment {
namespace {

TEST(CheckFetcher, TrustsOnlyTheAnchorsUnlessInsecure) {
  auto root = testpki::makeRoot("platform root");
  auto stranger = testpki::makeRoot("stranger");
  auto server = testpki::issue(root, {.commonName = "platform", .altNames = {"IP:127.0.0.1"}});
  auto tls = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(tls->native_handle(), server.cert.get());
  SSL_CTX_use_PrivateKey(tls->native_handle(), server.key.get());
  testserver::TestServer platform(
      [](const testserver::HttpRequest& request) {
        if (request.target() == "/moved") return testserver::redirect("/cas");
        return testserver::respond(testserver::http::status::ok, "[]");
      },
      tls);

  struct Case {
    const char* name;
    const testpki::Identity& anchor;
    bool insecure;
    bool ok;
  };
  const Case cases[] = {
      {"platform root", root, false, true},
      {"another root", stranger, false, false},
      {"another root, insecure", stranger, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<pki::Certificate> anchors;
    anchors.emplace_back(X509_dup(c.anchor.cert.get()));
    auto fetcher = makeCheckFetcher(anchors, c.insecure);
    ASSERT_TRUE(fetcher.ok());
    auto document = (*fetcher)->Get(*boost::urls::parse_uri(platform.url("/moved")));
    ASSERT_EQ(document.ok(), c.ok) << (document.ok() ? "" : document.error().message);
    if (c.ok) {
      EXPECT_EQ(document->Status, "200 OK");
      EXPECT_EQ(document->Body, "[]");
    }
  }
}

}  // namespace
}  // namespace enrollment
