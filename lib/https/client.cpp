/*
 * Sends HTTP and HTTPS requests as coroutines and follows redirects. Client::Do fixes one deadline
 * and loops: roundTrip resolves, connects and, for https, does the TLS handshake; exchange then
 * writes the request and reads the answer; followUp builds the next request if the answer
 * redirects. Inner steps return bare causes, and Do adds the operation and URL to them. DoBlocking
 * runs the same path on a private event loop for callers outside a coroutine.
 */
#include "https/client.hpp"

#include <cctype>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <openssl/x509v3.h>

#include "common/as_tuple.hpp"
#include "https/name_lookup.hpp"

namespace https {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// "GET" -> "Get", the way request errors name their operation.
std::string operationName(std::string_view method) {
  std::string name(method);
  for (size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(name[i]))
                                       : std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}

// The URL as error texts show it: without user-info, which may carry a password.
std::string shownUrl(const boost::urls::url& url) {
  if (!url.has_userinfo()) return std::string(url.buffer());
  boost::urls::url shown(url);
  shown.remove_userinfo();
  return std::string(shown.buffer());
}

common::Error requestError(const Request& request, std::string_view cause) {
  return common::fail("{} \"{}\": {}", operationName(request.Method), shownUrl(request.URL), cause);
}

std::string describe(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return "Client.Timeout exceeded";
  return ec.message();
}

// The timer of a tcp_stream has to be set before the operation it should cover, hence the repeated
// calls ahead of connect, handshake, write and read. The deadline is an absolute time, so each
// step gets only what the earlier ones left over.
void expireAt(beast::tcp_stream& stream, const Deadline& deadline) {
  if (deadline) stream.expires_at(*deadline);
  else stream.expires_never();
}

bool isSecure(const boost::urls::url_view& url) { return url.scheme_id() == boost::urls::scheme::https; }

// Only parses the text; no look-up takes place.
bool isIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// SNI for host names, and the server name the certificate must carry unless verification
// is switched off.
common::Result<void> prepareTls(SSL* ssl, const std::string& host, bool insecure) {
  const bool ip = isIpLiteral(host);
  // The server name extension is defined for DNS names only, so it is left out for an IP address.
  if (!ip && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return common::fail("cannot set server name");
  if (insecure) return {};
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // An address is matched against the IP entries of the certificate and a name against its DNS
  // names, which is why the two need different calls.
  const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) : SSL_set1_host(ssl, host.c_str());
  if (set != 1) return common::fail("cannot set expected server name '{}'", host);
  return {};
}

// Sends one request and reads the whole answer. It is a template so that plain TCP and TLS streams
// share the code; the timer sits on the TCP layer below either of them.
template <class Stream>
asio::awaitable<common::Result<Response>> exchange(Stream& stream, const Request& request, const Deadline& deadline,
                                                   std::size_t bodyLimit) {
  // The match is case-sensitive, so "GET" is known and "get" is refused.
  const http::verb verb = http::string_to_verb(request.Method);
  if (verb == http::verb::unknown) co_return common::fail("unsupported method {}", request.Method);
  std::string target(request.URL.encoded_target());
  if (target.empty() || target.front() != '/') target.insert(0, "/");

  http::request<http::empty_body> message{verb, target, 11};
  message.set(http::field::host, request.URL.encoded_host_and_port());
  // insert appends, so a header given twice is sent twice. The set that follows replaces any
  // Connection header of the caller, which is why it has to come after this loop.
  for (const auto& header : request.Headers) message.insert(header.Name, header.Value);
  message.set(http::field::connection, "close");  // one connection per request

  expireAt(beast::get_lowest_layer(stream), deadline);
  if (auto [ec, n] = co_await http::async_write(stream, message, common::asTuple); ec) co_return common::fail("{}", describe(ec));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body larger than this makes the read fail; it is not cut short.
  parser.body_limit(bodyLimit);
  expireAt(beast::get_lowest_layer(stream), deadline);
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, common::asTuple); ec)
    co_return common::fail("{}", describe(ec));

  auto& answer = parser.get();
  Response response;
  response.StatusCode = answer.result_int();
  std::string_view reason = answer.reason();
  // Servers may leave the reason phrase out; the standard one is filled in, so that a bare 404
  // still shows as "404 Not Found".
  if (reason.empty()) reason = http::obsolete_reason(answer.result());
  response.Status = fmt::format("{} {}", response.StatusCode, reason);
  // The fields are copied one by one and not merged by name, because an answer may carry several
  // Set-Cookie headers.
  for (const auto& field : answer) response.Headers.push_back({std::string(field.name_string()), std::string(field.value())});
  response.Body = std::move(answer.body());
  response.URL = request.URL;
  co_return response;
}

// Performs a single hop on a new connection, without following redirects. The options must stay
// alive until it ends, since the TLS stream uses their context.
asio::awaitable<common::Result<Response>> roundTrip(const Request& request, const Deadline& deadline,
                                                    const ClientOptions& options) {
  const auto& url = request.URL;
  const bool secure = isSecure(url);
  if (!secure && url.scheme_id() != boost::urls::scheme::http)
    co_return common::fail("unsupported protocol scheme \"{}\"", url.scheme());
  if (secure && !options.TLS.Context) co_return common::fail("no TLS settings");
  // host_address gives an IPv6 host without its brackets, the form that look-up and certificate
  // check work with.
  const std::string host = url.host_address();
  const std::string port = url.has_port() ? std::string(url.port()) : (secure ? "443" : "80");

  auto executor = co_await asio::this_coro::executor;
  // The deadline covers name resolution too: a look-up still running then is left behind.
  auto [resolveError, endpoints] = co_await ResolveWithin(host, port, deadline);
  // A timeout is reported with the same text as in the later steps, instead of as a failed
  // look-up.
  if (resolveError == beast::error::timeout) co_return common::fail("{}", describe(resolveError));
  if (resolveError) co_return common::fail("lookup {}: {}", host, resolveError.message());
  // The look-up may finish just as time runs out; then no connection is started.
  if (deadline && Clock::now() >= *deadline) co_return common::fail("{}", describe(beast::error::timeout));

  beast::tcp_stream tcpStream(executor);
  expireAt(tcpStream, deadline);
  if (auto [ec, endpoint] = co_await tcpStream.async_connect(endpoints, common::asTuple); ec)
    co_return common::fail("dial tcp {}:{}: {}", host, port, describe(ec));
  if (!secure) co_return co_await exchange(tcpStream, request, deadline, options.BodyLimit);

  // The TLS stream takes over the TCP stream, so from here on the timer has to be reached through
  // get_lowest_layer.
  beast::ssl_stream<beast::tcp_stream> tlsStream(std::move(tcpStream), *options.TLS.Context);
  // Has to precede the handshake: the server name goes out in its first message, and the
  // certificate is checked while it runs.
  if (auto prepared = prepareTls(tlsStream.native_handle(), host, options.TLS.Insecure); !prepared)
    co_return prepared.error();
  expireAt(beast::get_lowest_layer(tlsStream), deadline);
  if (auto [ec] = co_await tlsStream.async_handshake(asio::ssl::stream_base::client, common::asTuple); ec)
    co_return common::fail("tls: {}", describe(ec));
  co_return co_await exchange(tlsStream, request, deadline, options.BodyLimit);
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Returns the first match, ignoring case, or null. The pointer refers into the given headers and
// is valid only as long as they are.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers)
    if (beast::iequals(header.Name, name)) return &header.Value;
  return nullptr;
}

// The request a redirect leads to. Credentials and cookies stay behind when the host changes.
common::Result<Request> followUp(const Request& previous, const Response& response, const std::string& location) {
  auto reference = boost::urls::parse_uri_reference(location);
  if (!reference) return common::fail("failed to parse Location header \"{}\": {}", location, reference.error().message());
  Request next;
  if (auto resolved = boost::urls::resolve(previous.URL, *reference, next.URL); !resolved)
    return common::fail("failed to resolve Location header \"{}\": {}", location, resolved.error().message());
  next.URL.normalize_scheme();
  // A POST answered with 307 or 308 is repeated as POST; after 301, 302 or 303 it turns into GET.
  // GET and HEAD stay as they are.
  const bool keepsMethod = response.StatusCode == 307 || response.StatusCode == 308 || previous.Method == "GET" ||
                           previous.Method == "HEAD";
  next.Method = keepsMethod ? previous.Method : "GET";
  // This compares the text including the port, so going from "h" to "h:8443" counts as a change of
  // host.
  const bool sameHost = next.URL.encoded_host_and_port() == previous.URL.encoded_host_and_port();
  for (const auto& header : previous.Headers)
    if (sameHost || !(beast::iequals(header.Name, "Cookie") || beast::iequals(header.Name, "Authorization")))
      next.Headers.push_back(header);
  return next;
}

}  // namespace

// Keeps the order of the headers and skips those that parseSetCookie cannot read, so one malformed
// cookie does not cost the others.
std::vector<Cookie> Response::Cookies() const {
  std::vector<Cookie> cookies;
  for (const auto& header : Headers)
    if (beast::iequals(header.Name, "Set-Cookie"))
      if (auto cookie = parseSetCookie(header.Value)) cookies.push_back(std::move(*cookie));
  return cookies;
}

common::Result<void> defaultRedirectPolicy(const Request&, const std::vector<Request>& via) {
  // via already holds the request that was just redirected, so its size is 1 at the first
  // redirect; ten pass and the eleventh fails.
  if (via.size() > 10) return common::fail("stopped after 10 redirects");
  return {};
}

asio::awaitable<common::Result<Response>> Client::Do(Request request) const {
  const ClientOptions options = options_;  // stable for the whole request
  Deadline deadline;
  // Computed once, ahead of the loop, so all redirects share the same time budget. A timeout of
  // zero or less means no deadline.
  if (options.Timeout.count() > 0)
    deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(options.Timeout);

  std::vector<Request> via;
  for (;;) {
    auto response = co_await roundTrip(request, deadline, options);
    if (!response) co_return requestError(request, response.error().message);
    const std::string* location = findHeader(response->Headers, "Location");
    // A redirect status without a Location header is handed to the caller as an ordinary response.
    if (!isRedirect(response->StatusCode) || !location) co_return response;

    auto next = followUp(request, *response, *location);
    if (!next) co_return requestError(request, next.error().message);
    // request is moved from here on, so an error from the redirect check has to name the next
    // request. The move comes before the check because the policy expects via to include the
    // request just answered.
    via.push_back(std::move(request));
    if (options.CheckRedirect)
      if (auto allowed = options.CheckRedirect(*next, via); !allowed) co_return requestError(*next, allowed.error().message);
    request = std::move(*next);
  }
}

// Blocks the calling thread until the request has ended. The coroutine may capture locals by
// reference because run returns only once its work is finished.
common::Result<Response> DoBlocking(const Client& client, Request request) {
  asio::io_context context;
  std::optional<common::Result<Response>> outcome;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { outcome.emplace(co_await client.Do(std::move(request))); },
      [&](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          // Turns an exception from the coroutine into an error result, so callers have one way of
          // failure to handle.
          outcome.emplace(common::fail("{}", e.what()));
        }
      });
  context.run();
  if (!outcome) return common::fail("request did not complete");
  return std::move(*outcome);
}

}  // namespace https
