/*
 * Opens a WebSocket connection for a ws or wss URL, directly or through an HTTP proxy.
 * DialWebSocket parses the URL into a Target and runs a Dial on its own strand; Dial then
 * connects, opens a CONNECT tunnel if there is a proxy, does the TLS handshake for wss, and
 * finally the WebSocket handshake. These stages must keep that order, because each one speaks over
 * the stream the previous one prepared, and they share a single deadline. The proxy comes from a
 * callback in the settings; ProxyFromEnvironment makes that choice from environment variables and
 * the NO_PROXY list.
 */
#include "control/ws_dialer.hpp"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "https/name_lookup.hpp"
#include "transport/duration_text.hpp"
#include "transport/strand_tools.hpp"

namespace control {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace urls = boost::urls;
using asio::ip::tcp;
using boost::system::error_code;
using transport::asTuple;
using Clock = std::chrono::steady_clock;

namespace {

std::string lowered(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // For " a b " the first and last kept positions are 1 and 3, so the length is 3 - 1 + 1 = 3 and
  // the inner space stays.
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// An empty value counts as unset, so the lower-case spelling is also consulted when the upper-case
// variable exists but is blank.
std::string firstSet(const EnvironmentLookup& lookup, std::string_view upper, std::string_view lower) {
  std::string value = lookup(upper);
  return value.empty() ? lookup(lower) : value;
}

// Serves both targets and proxies, hence the http scheme beside ws.
std::string defaultPort(std::string_view scheme) { return scheme == "ws" || scheme == "http" ? "80" : "443"; }

std::string portOf(urls::url_view url) { return url.has_port() ? std::string(url.port()) : defaultPort(url.scheme()); }

// One NO_PROXY entry against the target's host (lower case, IPv6 without brackets) and port.
bool noProxyEntryMatches(std::string_view entry, const std::string& host, const std::string& port) {
  error_code ec;
  const auto hostIp = asio::ip::make_address(host, ec);
  const bool hostIsIp = !ec;
  if (entry.find('/') != std::string_view::npos) {
    if (!hostIsIp) return false;
    if (hostIp.is_v4()) {
      auto net = asio::ip::make_network_v4(entry, ec);
      return !ec && asio::ip::make_network_v4(hostIp.to_v4(), net.prefix_length()).canonical() == net.canonical();
    }
    auto net = asio::ip::make_network_v6(entry, ec);
    return !ec && asio::ip::make_network_v6(hostIp.to_v6(), net.prefix_length()).canonical() == net.canonical();
  }
  // Whole addresses are tried before any search for a port, since the colons of a bare IPv6 entry
  // such as 2001:db8::1 would otherwise be taken for a port separator.
  if (auto ip = asio::ip::make_address(entry, ec); !ec) return hostIsIp && ip == hostIp;

  std::string entryHost(entry), entryPort;
  if (entryHost.starts_with('[')) {  // [v6]:port
    const auto close = entryHost.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entryHost.size() && entryHost[close + 1] == ':') entryPort = entryHost.substr(close + 2);
    // For "[::1]:8080" the closing bracket is at index 4, so three characters from index 1 give
    // "::1". The port has to be cut out first, because this line overwrites the text it is read
    // from.
    entryHost = entryHost.substr(1, close - 1);
    if (auto ip = asio::ip::make_address(entryHost, ec); !ec)
      return hostIsIp && ip == hostIp && (entryPort.empty() || entryPort == port);
    return false;
  }
  // An entry without a port, or with nothing after the colon, applies to every port.
  if (const auto colon = entryHost.rfind(':'); colon != std::string::npos) {
    entryPort = entryHost.substr(colon + 1);
    entryHost.resize(colon);
    if (auto ip = asio::ip::make_address(entryHost, ec); !ec)
      return hostIsIp && ip == hostIp && (entryPort.empty() || entryPort == port);
  }
  // "*.example.com" becomes ".example.com" and so covers subdomains only. With
  // "*.example.com:8080", the host a.example.com matches on port 8080, while example.com itself
  // does not.
  if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
  if (entryHost.empty()) return false;
  // "example.com" covers the host itself and its subdomains, ".example.com" only the latter.
  const bool coversItself = entryHost.front() != '.';
  // The leading dot keeps the suffix test on a label boundary: "example.com" covers a.example.com
  // but not badexample.com. The host itself is then compared without that dot.
  if (coversItself) entryHost.insert(0, ".");
  const bool matches = host.ends_with(entryHost) || (coversItself && host == std::string_view(entryHost).substr(1));
  return matches && (entryPort.empty() || entryPort == port);
}

// Loopback targets skip the proxy before NO_PROXY is even read. The host is lowered here and each
// entry below, because noProxyEntryMatches compares names case-sensitively.
bool bypassesProxy(urls::url_view target, const EnvironmentLookup& lookup) {
  const std::string host = lowered(target.host_address());
  if (host == "localhost") return true;
  error_code ec;
  if (auto ip = asio::ip::make_address(host, ec); !ec && ip.is_loopback()) return true;

  const std::string noProxy = firstSet(lookup, "NO_PROXY", "no_proxy");
  const std::string port = portOf(target);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string entry = lowered(trimmed(rest.substr(0, comma)));
    // Without a comma the current entry was the last one, and an empty rest ends the loop. Blank
    // entries, as in "a.com,,b.com", are skipped.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (entry == "*") return true;
    if (!entry.empty() && noProxyEntryMatches(entry, host, port)) return true;
  }
  return false;
}

common::Result<urls::url> parseProxy(const std::string& text) {
  // "proxy.corp:3128" parses as a scheme and a path; such a text means an http proxy.
  const std::string withScheme = "http://" + text;
  auto parsed = urls::parse_uri(text);
  if (!parsed || parsed->host_address().empty()) parsed = urls::parse_uri(withScheme);
  if (!parsed) return common::fail("invalid proxy address: {}", parsed.error().message());
  if (parsed->scheme() != "http") return common::fail("unsupported proxy scheme \"{}\"", parsed->scheme());
  return urls::url(*parsed);
}

std::string base64(std::string_view bytes) {
  // Every started group of three bytes yields four characters, and EVP_EncodeBlock also writes a
  // terminating NUL. Five bytes need 4 * ((5 + 2) / 3) + 1 = 9; the call returns 8, and the resize
  // below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Everything one dial needs, parsed from the URL.
struct Target {
  std::string url;
  std::string host;       // for resolution, SNI and verification: IPv6 without brackets
  std::string port;
  std::string authority;  // Host header and CONNECT target: host (bracketed if IPv6) and port
  std::string path;       // path and query
  bool hostIsName = false;
  bool encrypted = true;
};

common::Result<Target> parseTarget(const std::string& url) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) return common::fail("Failed to parse URL {}: {}", url, parsed.error().message());
  if (parsed->scheme() != "wss" && parsed->scheme() != "ws")
    return common::fail("Failed to dial {}: unsupported scheme \"{}\"", url, parsed->scheme());
  if (parsed->host_address().empty()) return common::fail("Failed to dial {}: no host", url);
  Target t;
  t.url = url;
  t.host = parsed->host_address();
  t.port = portOf(*parsed);
  t.authority = std::string(parsed->encoded_host()) + ":" + t.port;
  t.path = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) t.path += "?" + std::string(parsed->encoded_query());
  t.hostIsName = parsed->host_type() == urls::host_type::name;
  t.encrypted = !dialsWithoutTls(url);
  return t;
}

// One connection attempt. Run moves the TCP stream out of the object, so it can be called only
// once per Dial.
class Dial {
 public:
  Dial(Target target, DialSettings settings, beast::tcp_stream stream)
      : target_(std::move(target)), settings_(std::move(settings)), tcp_(std::move(stream)),
        deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.HandshakeTimeout)) {}

  asio::awaitable<common::Result<DialedConnection>> Run() {
    // The outer result tells whether the choice of proxy worked, the inner optional whether there
    // is one. With no callback set, the dial is direct.
    auto proxy = settings_.Proxy ? settings_.Proxy(urls::url_view(target_.url)) : std::optional<urls::url>{};
    if (!proxy) co_return common::fail("Failed to dial {}: {}", target_.url, proxy.error());
    // The expiry is a point in time and not a duration per step, so a slow connect leaves less
    // time for the stages after it.
    tcp_.expires_at(deadline_);

    // With a proxy, only the proxy's name is looked up here; the target's name travels in the
    // CONNECT request and is left to the proxy to resolve.
    const std::string connectHost = *proxy ? (*proxy)->host_address() : target_.host;
    const std::string connectPort = *proxy ? portOf(**proxy) : target_.port;
    if (auto connected = co_await connect(connectHost, connectPort); !connected) co_return fail(connected.error());
    if (*proxy) {
      if (auto tunnel = co_await openTunnel(**proxy); !tunnel) co_return fail(tunnel.error());
    }

    // From here on tcp_ is moved from, so anything that needs the bare TCP stream, such as
    // openTunnel, has to come earlier.
    transport::WsStream ws(std::move(tcp_), *settings_.TLS);
    if (!target_.encrypted) {
      ws.next_layer().withoutTls();
    } else if (auto tls = co_await tlsHandshake(ws); !tls) {
      co_return fail(tls.error());
    }

    // The decorator stays with the stream, which outlives this Dial, so it holds its own copy of
    // the headers. Using insert rather than set keeps several headers of the same name.
    auto headers = settings_.Headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      for (const auto& h : headers) request.insert(h.Name, h.Value);
    }));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, target_.authority, target_.path, asTuple);
    // The server answered with something other than an upgrade; the response is filled in, so its
    // status can be reported.
    if (ec == websocket::error::upgrade_declined) {
      co_return fail(common::fail("websocket: bad handshake ({} {})", response.result_int(),
                                  std::string_view(response.reason())));
    }
    if (ec) co_return fail(common::fail("websocket handshake: {}", ec.message()));

    DialedConnection dialed{std::move(ws), {}};
    // Set-Cookie may occur several times, once per cookie. Values that do not parse are left out
    // without failing the dial.
    for (auto [it, end] = response.equal_range(http::field::set_cookie); it != end; ++it)
      if (auto cookie = https::parseSetCookie(it->value())) dialed.Cookies.push_back(std::move(*cookie));
    co_return dialed;
  }

 private:
  // Looks at the clock and not at the error code, because running out of time shows up differently
  // in each stage. Once the deadline has passed, the timeout message replaces the cause.
  common::Error fail(const common::Error& cause) const {
    if (Clock::now() >= deadline_) {
      return common::fail("Failed to dial {}: handshake timed out after {}", target_.url,
                          transport::DurationText(settings_.HandshakeTimeout));
    }
    return common::fail("Failed to dial {}: {}", target_.url, cause);
  }

  asio::awaitable<common::Result<void>> connect(const std::string& host, const std::string& port) {
    // Inside the handshake's limit; past it, fail() reports the timeout.
    auto [resolveError, endpoints] = co_await https::ResolveWithin(host, port, deadline_);
    if (resolveError) co_return common::fail("lookup {}: {}", host, resolveError.message());
    // Tries the resolved endpoints in turn until one accepts, under the expiry set in Run.
    auto [ec, endpoint] = co_await tcp_.async_connect(endpoints, asTuple);
    if (ec) co_return common::fail("dial tcp {}:{}: {}", host, port, ec.message());
    co_return common::Result<void>{};
  }

  // Asks the proxy for a raw connection to the target. After success, tcp_ carries the target's
  // bytes just as a direct connection would.
  asio::awaitable<common::Result<void>> openTunnel(const urls::url& proxy) {
    // Host and port only: the proxy's user name and password stay out of the error messages below.
    const std::string proxyName = std::string(proxy.encoded_host_and_port());
    http::request<http::empty_body> request{http::verb::connect, target_.authority, 11};
    request.set(http::field::host, target_.authority);
    if (proxy.has_userinfo()) {
      // user() and password() return percent-decoded text, the form Basic authentication encodes.
      request.set(http::field::proxy_authorization, "Basic " + base64(proxy.user() + ":" + proxy.password()));
    }
    if (auto [ec, n] = co_await http::async_write(tcp_, request, asTuple); ec)
      co_return common::fail("proxy {}: {}", proxyName, ec.message());

    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // a CONNECT answer has no body, whatever its header says
    if (auto [ec, n] = co_await http::async_read_header(tcp_, buffer, parser, asTuple); ec)
      co_return common::fail("proxy {}: {}", proxyName, ec.message());
    const auto& answer = parser.get();
    if (answer.result() != http::status::ok)
      co_return common::fail("proxy {}: {} {}", proxyName, answer.result_int(), std::string_view(answer.reason()));
    // The server speaks only after our TLS hello; bytes here would be lost to TLS.
    if (buffer.size() != 0) co_return common::fail("proxy {}: unexpected data after the CONNECT answer", proxyName);
    co_return common::Result<void>{};
  }

  // Server name and verification settings must be in place before async_handshake, which uses
  // them.
  asio::awaitable<common::Result<void>> tlsHandshake(transport::WsStream& ws) {
    auto& tls = ws.next_layer();
    // Server Name Indication is defined for DNS names only, so it is left out for an IP address.
    if (target_.hostIsName && SSL_set_tlsext_host_name(tls.native_handle(), target_.host.c_str()) != 1)
      co_return common::fail("tls: cannot set server name {}", target_.host);
    if (settings_.VerifyServer) {
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(target_.host));
    } else {
      tls.set_verify_mode(asio::ssl::verify_none);
    }
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asTuple);
    if (ec) co_return common::fail("tls: {}", ec.message());
    co_return common::Result<void>{};
  }

  Target target_;
  DialSettings settings_;
  beast::tcp_stream tcp_;
  // Initialized from settings_, so it must stay declared after that member.
  Clock::time_point deadline_;
};

// The whole dial on one strand: the stream's own timeout handlers run there as well.
asio::awaitable<common::Result<DialedConnection>> dialOnStrand(Target target, DialSettings settings) {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  // Lives in this coroutine's frame, which keeps the members that pending operations use alive
  // until Run has finished.
  Dial dial(std::move(target), std::move(settings), std::move(stream));
  co_return co_await dial.Run();
}

}  // namespace

std::string ProcessEnvironment(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary
  // copy. An unset variable reads as empty.
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

// An empty optional means a direct connection; an error means the proxy setting is unusable. The
// variable is chosen by the target's scheme, so wss reads HTTPS_PROXY and ws reads HTTP_PROXY.
common::Result<std::optional<urls::url>> ProxyFromEnvironment(urls::url_view target, const EnvironmentLookup& lookup) {
  const bool secure = target.scheme() == "wss" || target.scheme() == "https";
  const std::string proxy = secure ? firstSet(lookup, "HTTPS_PROXY", "https_proxy") : firstSet(lookup, "HTTP_PROXY", "http_proxy");
  // The bypass is checked before the proxy text is parsed, so a malformed proxy setting does not
  // stop dials that would not use it.
  if (proxy.empty() || bypassesProxy(target, lookup)) return std::optional<urls::url>{};
  auto parsed = parseProxy(proxy);
  if (!parsed) return parsed.error();
  return std::optional<urls::url>(std::move(*parsed));
}

// A URL that does not parse gives false, so it is treated as needing TLS.
bool dialsWithoutTls(std::string_view url) {
  auto parsed = urls::parse_uri(url);
  return parsed && parsed->scheme() == "ws";
}

asio::awaitable<common::Result<DialedConnection>> DialWebSocket(std::string url, DialSettings settings) {
  auto target = parseTarget(url);
  if (!target) co_return target.error();
  // Required for ws URLs as well, because Run dereferences the TLS settings to build the stream
  // before it looks at the scheme.
  if (!settings.TLS) co_return common::fail("Failed to dial {}: no TLS settings", url);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await transport::RunOn(strand, dialOnStrand(std::move(*target), std::move(settings)));
}

}  // namespace control
