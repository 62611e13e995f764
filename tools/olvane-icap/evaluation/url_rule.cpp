#include "evaluation/url_rule.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

#include "logging/logging.hpp"

namespace icapd {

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

bool matchesPrefix(std::string_view uri, std::string_view prefix) {
  // An empty prefix would accept every URI that begins with one of the delimiters.
  if (prefix.empty() || !uri.starts_with(prefix)) return false;
  if (uri.size() == prefix.size()) return true;
  const char next = uri[prefix.size()];
  return next == '/' || next == ':' || next == '?' || next == '#';
}

}  // namespace icapd
