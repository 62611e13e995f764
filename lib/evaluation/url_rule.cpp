#include "evaluation/url_rule.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "logging/logging.hpp"

namespace evaluation {

std::string loginPrefix(const model::WebServiceObject& service) {
  if (service.LoginPageURL.empty()) return service.Hostname;
  // A reference, not only an absolute URI: a login page written without scheme still
  // parses, and then yields a prefix that no request URI begins with.
  const auto url = boost::urls::parse_uri_reference(service.LoginPageURL);
  if (!url) {
    logging::Errorf("Failed to parse LoginPageURL: {}", url.error().message());
    return service.Hostname;
  }
  std::string scheme(url->scheme());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme + "://" + url->host_address();
}

namespace {

bool endsAuthority(std::string_view rest) {
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

bool matchesPrefix(std::string_view uri, std::string_view prefix) {
  // An empty prefix would accept every URI that begins with one of the delimiters.
  if (prefix.empty() || !uri.starts_with(prefix)) return false;
  std::string_view rest = uri.substr(prefix.size());
  if (!rest.starts_with(':')) return endsAuthority(rest);
  // After the host a colon may only start a port. "https://portal.example:x@elsewhere/"
  // names the host "elsewhere", with "portal.example:x" as user information.
  rest.remove_prefix(1);
  const size_t digits = rest.find_first_not_of("0123456789");
  return endsAuthority(digits == std::string_view::npos ? std::string_view{} : rest.substr(digits));
}

}  // namespace evaluation
