#pragma once
// A small HTTP(S) client on Beast: one new connection per request (no pooling, no proxy),
// an overall time limit per request that covers every redirect hop, a redirect hook, and
// no compression negotiation. Both "http" and "https" URLs are served.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "common/result.hpp"
#include "https/cookies.hpp"
#include "https/tls_config.hpp"

namespace https {

struct Header {
  std::string Name;
  std::string Value;
};

struct Request {
  std::string Method = "GET";
  boost::urls::url URL;
  std::vector<Header> Headers;
};

struct Response {
  unsigned StatusCode = 0;
  std::string Status;  // code and reason, e.g. "404 Not Found"
  std::vector<Header> Headers;
  std::string Body;
  boost::urls::url URL;  // where the final answer came from

  // Every valid Set-Cookie header, in header order.
  std::vector<Cookie> Cookies() const;
};

// Decides whether `next` may be followed; `via` holds the requests made so far, first one
// first. An error stops the request with that error.
using RedirectPolicy = std::function<common::Result<void>(const Request& next, const std::vector<Request>& via)>;

// Follows at most ten redirects.
common::Result<void> defaultRedirectPolicy(const Request& next, const std::vector<Request>& via);

struct ClientOptions {
  std::chrono::nanoseconds Timeout{0};  // whole request including redirects; zero: no limit
  TLSConfig TLS{};
  RedirectPolicy CheckRedirect = defaultRedirectPolicy;
  std::size_t BodyLimit = 32 * 1024 * 1024;  // a bigger answer fails the request
};

class Client {
 public:
  explicit Client(ClientOptions options) : options_(std::move(options)) {}

  boost::asio::awaitable<common::Result<Response>> Do(Request request) const;

  // Gives the client other TLS settings for its future requests.
  void SetTLSConfig(TLSConfig tls) { options_.TLS = std::move(tls); }
  const ClientOptions& Options() const { return options_; }

 private:
  ClientOptions options_;
};

// Runs one request to completion on a private io_context; for start-up code that runs
// before the service's own io_context.
common::Result<Response> DoBlocking(const Client& client, Request request);

}  // namespace https
