#include "https/https_client.hpp"
#include "https/name_lookup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>

#include "logging/logging.hpp"
#include "support/silent_name_server.hpp"
#include "test_pki.hpp"
#include "test_server.hpp"
#include "support/captured_stderr.hpp"
#include "support/full_descriptor_table.hpp"

namespace https {
namespace {

namespace fs = std::filesystem;
using testserver::TestServer;
using testserver::http::status;

std::shared_ptr<boost::asio::ssl::context> serverContext(const testpki::Identity& identity) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX_use_certificate(context->native_handle(), identity.cert.get());
  SSL_CTX_use_PrivateKey(context->native_handle(), identity.key.get());
  return context;
}

Request get(const std::string& url, std::vector<Header> headers = {}) {
  return Request{"GET", boost::urls::url(*boost::urls::parse_uri(url)), std::move(headers)};
}

// Two CAs on disk; the first also serves as the system trust store (SSL_CERT_FILE).
class TlsFixture : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("https_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    write("system.pem", testpki::pem(system_.cert.get()));
    write("other.pem", testpki::pem(other_.cert.get()));
    write("no-certs.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    ::setenv("SSL_CERT_FILE", path("system.pem").c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
    fs::remove_all(dir_);
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::string path(const std::string& name) const { return name.empty() ? "" : (dir_ / name).string(); }

  testpki::Identity system_ = testpki::makeRoot("system root");
  testpki::Identity other_ = testpki::makeRoot("other root");
  fs::path dir_;
};

TEST_F(TlsFixture, BundleReplacesSystemStoreAndInsecureSkipsVerification) {
  auto rightName = testpki::issue(system_, {.commonName = "loopback", .altNames = {"IP:127.0.0.1"}});
  auto wrongName = testpki::issue(system_, {.commonName = "elsewhere", .altNames = {"DNS:other.example"}});
  struct Case {
    const char* name;
    const testpki::Identity& server;
    std::string bundle;
    bool insecure;
    bool connects;
  };
  const Case cases[] = {
      {"system store", rightName, "", false, true},
      {"bundle with the server's root", rightName, "system.pem", false, true},
      {"bundle replaces system store", rightName, "other.pem", false, false},
      {"insecure", rightName, "other.pem", true, true},
      {"host name checked", wrongName, "", false, false},
      {"insecure skips host name", wrongName, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([](const auto&) { return testserver::respond(status::ok, "hello"); }, serverContext(c.server));
    auto tls = makeTLSConfig(path(c.bundle), c.insecure);
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    EXPECT_NE(SSL_CTX_get_options(tls->Context->native_handle()) & SSL_OP_CLEANSE_PLAINTEXT, 0U);
    auto response = DoBlocking(Client({.TLS = *tls}), get(server.url("/")));
    EXPECT_EQ(response.ok(), c.connects) << (response.ok() ? "" : response.error().message);
    if (response.ok()) {
      EXPECT_EQ(response->Body, "hello");
    }
  }
}

// The control connections' settings: decrypted records, passwords among them, are wiped
// once read.
TEST_F(TlsFixture, ContextsWithRootsCleansePlaintext) {
  for (const bool insecure : {false, true}) {
    auto tls = TLSConfigWithRoots({}, insecure);
    ASSERT_TRUE(tls.ok()) << tls.error().message;
    EXPECT_NE(SSL_CTX_get_options(tls->Context->native_handle()) & SSL_OP_CLEANSE_PLAINTEXT, 0U) << insecure;
  }
}

TEST_F(TlsFixture, BundleFailures) {
  auto missing = makeTLSConfig(path("missing.pem"), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message.find("missing.pem"), std::string::npos);
  auto empty = makeTLSConfig(path("no-certs.pem"), false);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message, "Failed to parse cert.");
}

TEST_F(TlsFixture, RedirectChainIsLoggedHopByHop) {
  auto identity = testpki::issue(system_, {.commonName = "loopback", .altNames = {"IP:127.0.0.1"}});
  TestServer server(
      [](const testserver::HttpRequest& request) {
        const std::string target(request.target());
        if (target == "/d") return testserver::respond(status::ok, "done");
        return testserver::redirect(std::string(1, '/') + static_cast<char>(target[1] + 1));
      },
      serverContext(identity));
  auto client = NewHttpsClient("", false);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Options().Timeout, std::chrono::seconds(240));

  logging::SetLoggingLevel("DEBUG");
  testing::internal::CaptureStderr();
  auto response = DoBlocking(*client, get(server.url("/a")));
  const std::string log = support::capturedStderr();
  logging::SetLoggingLevel("WARNING");
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->Body, "done");
  EXPECT_EQ(response->URL.buffer(), server.url("/d"));

  std::string expected;
  std::vector<std::string> via;
  for (std::string hop : {"/b", "/c", "/d"}) {
    via.push_back(server.url(std::string(1, '/') + static_cast<char>(hop[1] - 1)));
    expected += fmt::format("Redirect: GET HTTP/1.1 To: '{}'\n", server.url(hop));
    for (const auto& earlier : via) expected += fmt::format("  Via: '{}'\n", earlier);
  }
  std::string lines;  // messages without date and position prefixes
  for (size_t at = 0; (at = log.find("] ", at)) != std::string::npos;) {
    at = log.find(' ', at + 2) + 1;  // skip "file.cpp:NN "
    const size_t end = log.find('\n', at);
    lines += log.substr(at, end - at + 1);
  }
  EXPECT_EQ(lines, expected) << log;
}

TEST(Client, CookiesHeadersAndLimits) {
  TestServer server(
      [](const testserver::HttpRequest& request) {
        if (request.target() == "/loop") return testserver::redirect("/loop");
        auto response = testserver::respond(status::ok, std::string(request[testserver::http::field::cookie]) + "|" +
                                                            std::string(request[testserver::http::field::accept_encoding]));
        response.insert(testserver::http::field::set_cookie, "lb=one; Path=/; HttpOnly");
        response.insert(testserver::http::field::set_cookie, "bad name=x");
        response.insert(testserver::http::field::set_cookie, "app=\"two\"");
        return response;
      },
      nullptr);
  Client client({});
  auto response = DoBlocking(client, get(server.url("/status"), {{"Cookie", "lb=zero"}}));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->Status, "200 OK");
  EXPECT_EQ(response->Body, "lb=zero|");  // no compression negotiated
  EXPECT_EQ(response->Cookies(), (std::vector<Cookie>{{"lb", "one"}, {"app", "two"}}));

  const int before = server.requests();
  auto looping = DoBlocking(client, get(server.url("/loop")));
  ASSERT_FALSE(looping.ok());
  EXPECT_EQ(looping.error().message, fmt::format("Get \"{}\": stopped after 10 redirects", server.url("/loop")));
  EXPECT_EQ(server.requests() - before, 11);  // the first request and ten redirects

  // Error texts name the URL without its user-info, which may hold a password.
  std::string withUser = server.url("/loop");
  withUser.insert(withUser.find("//") + 2, "alice:s3cret@");
  auto named = DoBlocking(client, get(withUser));
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().message, fmt::format("Get \"{}\": stopped after 10 redirects", server.url("/loop")));

  auto tooBig = DoBlocking(Client({.BodyLimit = 4}), get(server.url("/status"), {{"Cookie", "lb=zero"}}));
  EXPECT_FALSE(tooBig.ok());
}

// The request limit covers name resolution: a name server that never answers costs the
// limit, and the look-up left running does not hold the request.
TEST(Client, ANameServerThatNeverAnswersEndsTheRequestAtItsLimit) {
  support::SilentNameServer dns;
  const std::string url = "http://platform.olvane.test:8080/status";
  std::optional<common::Result<Response>> outcome;
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(dns.runInside([&] {
    const auto start = std::chrono::steady_clock::now();
    outcome = DoBlocking(Client({.Timeout = std::chrono::seconds(1)}), get(url));
    took = std::chrono::steady_clock::now() - start;
  }));
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error().message, fmt::format("Get \"{}\": Client.Timeout exceeded", url));
  EXPECT_GE(took, std::chrono::seconds(1));
  // Far below the 30 s the silent server holds each look-up, with room for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_GT(dns.queries(), 0) << "the look-up went to the silent name server";
}

// With the descriptor table full, a look-up fails with that cause, not as an unknown
// name (what getaddrinfo says when it cannot open the hosts file), which would send the
// operator after the name.
TEST(NameLookup, ATableFullOfDescriptorsIsNamedAsTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "UBSan's vptr check, built in with AddressSanitizer here, needs free descriptors";
#endif
  boost::asio::io_context io;
  boost::asio::steady_timer reactorMadeNow(io);  // the timers' descriptors exist before the table fills
  std::optional<boost::system::error_code> outcome;
  {
    support::FullDescriptorTable table;
    ASSERT_TRUE(table.full());
    boost::asio::co_spawn(
        io, ResolveWithin("localhost", "80", std::chrono::steady_clock::now() + std::chrono::seconds(10)),
        [&](std::exception_ptr, std::tuple<boost::system::error_code, Endpoints> done) {
          outcome = std::get<0>(done);
        });
    io.run();
  }
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(*outcome, boost::system::error_code(EMFILE, boost::system::system_category())) << outcome->message();
}

}  // namespace
}  // namespace https
