/*
 * Turns the platform's endpoint and the settings into the URLs, certificate subject and parameter
 * records that the service's parts start from. A malformed endpoint is reported only by caListUrl,
 * which parses it; haStatusUrl formats whatever text it gets.
 */
#include "assembly.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "enrollment/crl.hpp"

namespace icapd {
namespace {

// An empty text holds no names: one empty name would pass the resolver's check for a
// missing list and leave HA mode without cookie pinning.
std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  size_t start = 0;
  // Each comma ends one piece, and what follows the last comma is added after the loop even if
  // empty: "a,,b," gives "a", "", "b" and "".
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    parts.push_back(text.substr(start, comma - start));
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace

common::Result<std::string> caListUrl(std::string_view publicEndpoint) {
  auto parsed = boost::urls::parse_uri_reference(publicEndpoint);
  if (!parsed) return common::fail("parse \"{}\": {}", publicEndpoint, parsed.error().message());
  boost::urls::url url(*parsed);
  // An endpoint with the path "/base/" gives "/base/authorizer/api/v1/icap/cas". Only the path is
  // replaced, so a query in the endpoint stays in the result.
  std::string path = enrollment::cleanJoin({url.path(), "authorizer/api/v1/icap/cas"});
  // A relative join result would glue the path onto the host name.
  if (path.front() != '/') path.insert(0, 1, '/');
  url.set_path(path);
  return std::string(url.buffer());
}

std::string certificateSubject(std::string_view proxyName, std::string_view hostName) {
  // The literal "\\/" puts one backslash before the slash, so proxy p on host h gives the common
  // name p\/h.
  const std::string commonName =
      hostName.empty() ? std::string(proxyName) : fmt::format("{}\\/{}", proxyName, hostName);
  return fmt::format("OU=Olvane ICAP/CN={}", commonName);
}

std::string haStatusUrl(std::string_view publicEndpoint, std::string_view service) {
  return fmt::format("{}/{}/api/v1/status", publicEndpoint, service);
}

control::ClientParameters clientParameterTemplate(const settings::Settings& settings, control::CredCache& cache) {
  control::ClientParameters params;
  params.TrustAnchorCertificate = settings.apiCaCrt;
  params.TLSInsecure = settings.tls.insecure;
  params.WsKeepAliveInterval = std::chrono::seconds(settings.wsKeepaliveIntervalSec);
  params.ClientID = settings.authCredentialsClientId;
  params.ClientSecret = settings.authCredentialsClientSecret;
  params.TargetBlacklist = settings.targetBlacklist;
  // The record holds only the address, so the cache must outlive every copy of these parameters
  // that is still in use.
  params.CredCache = &cache;
  return params;
}

ha::Params haResolverParameters(const settings::Settings& settings, std::string statusUrl) {
  ha::Params params;
  params.APIEndPoint = std::move(statusUrl);
  params.TrustAnchorCertificate = settings.apiCaCrt;
  params.TLSInsecure = settings.tls.insecure;
  params.TrustAnchorsFile = settings.tls.trustAnchorsFile;
  params.KnownCookies = splitAtCommas(settings.knownLbCookies);
  params.MaxInstances = settings.maxInstances;
  return params;
}

}  // namespace icapd
