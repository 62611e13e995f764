#pragma once
// Opens a control connection: TCP, an optional HTTP CONNECT tunnel through a proxy, TLS
// and the WebSocket upgrade, all within one time limit. Hands back the open stream and
// the cookies the upgrade answer set.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "common/result.hpp"
#include "https/client.hpp"
#include "control/cookie.hpp"
#include "transport/ws_transport.hpp"

namespace control {

// Reads an environment variable; empty text when unset.
using EnvironmentLookup = std::function<std::string(std::string_view name)>;
std::string ProcessEnvironment(std::string_view name);

// The HTTP proxy to reach `target` through, chosen from the environment the way HTTP
// clients commonly do: HTTPS_PROXY (or https_proxy) for wss and https URLs, HTTP_PROXY (or
// http_proxy) for ws and http URLs, none for localhost, loopback addresses and hosts that
// NO_PROXY (or no_proxy) names ("*", host names with their subdomains, ".domain" for
// subdomains only, addresses and CIDR blocks, each optionally with a port). A proxy given
// without scheme is taken as "http://". Only plain HTTP proxies are supported.
common::Result<std::optional<boost::urls::url>> ProxyFromEnvironment(boost::urls::url_view target,
                                                                     const EnvironmentLookup& lookup = ProcessEnvironment);

using ProxyRule = std::function<common::Result<std::optional<boost::urls::url>>(boost::urls::url_view target)>;

struct DialSettings {
  // Trusted roots, protocol floor and the like; the server's certificate and host name are
  // checked against it unless VerifyServer is false.
  std::shared_ptr<boost::asio::ssl::context> TLS;
  bool VerifyServer = true;
  // Covers everything from name resolution to the end of the WebSocket upgrade.
  std::chrono::nanoseconds HandshakeTimeout = std::chrono::seconds(5);
  ProxyRule Proxy = [](boost::urls::url_view target) { return ProxyFromEnvironment(target); };
  // Extra request headers of the upgrade, such as Cookie.
  std::vector<https::Header> Headers;
};

struct DialedConnection {
  transport::WsStream Stream;
  // Every valid Set-Cookie of the upgrade answer, in header order.
  std::vector<https::Cookie> Cookies;
};

// True for a "ws" URL: a test platform's endpoint, dialled over TCP without TLS.
bool dialsWithoutTls(std::string_view url);

// Dials a "wss" URL, or a "ws" URL without TLS (the TLS settings then go unused). The
// stream runs on a strand of the caller's executor.
boost::asio::awaitable<common::Result<DialedConnection>> DialWebSocket(std::string url, DialSettings settings);

}  // namespace control
