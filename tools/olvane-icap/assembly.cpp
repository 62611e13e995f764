#include "assembly.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "certs/crl.hpp"

namespace icapd {

common::Result<std::string> caListUrl(std::string_view publicEndpoint) {
  auto parsed = boost::urls::parse_uri_reference(publicEndpoint);
  if (!parsed) return common::fail("parse \"{}\": {}", publicEndpoint, parsed.error().message());
  boost::urls::url url(*parsed);
  std::string path = extenderutil::cleanJoin({url.path(), "authorizer/api/v1/icap/cas"});
  // A relative join result would glue the path onto the host name.
  if (path.front() != '/') path.insert(0, 1, '/');
  url.set_path(path);
  return std::string(url.buffer());
}

std::string certificateSubject(std::string_view proxyName, std::string_view hostName) {
  const std::string commonName =
      hostName.empty() ? std::string(proxyName) : fmt::format("{}\\/{}", proxyName, hostName);
  return fmt::format("OU=Olvane ICAP/CN={}", commonName);
}

std::string haStatusUrl(std::string_view publicEndpoint, std::string_view service) {
  return fmt::format("{}/{}/api/v1/status", publicEndpoint, service);
}

}  // namespace icapd
