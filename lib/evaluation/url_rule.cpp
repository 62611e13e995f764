#include "evaluation/url_rule.hpp"

#include "logging/logging.hpp"
#include "weburl/scheme_host.hpp"

namespace evaluation {

std::string loginPrefix(const model::WebServiceObject& service) {
  if (service.LoginPageURL.empty()) return service.Hostname;
  auto prefix = weburl::schemeAndHost(service.LoginPageURL);
  if (!prefix) {
    logging::Errorf("Failed to parse LoginPageURL: {}", prefix.error());
    return service.Hostname;
  }
  return std::move(*prefix);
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
