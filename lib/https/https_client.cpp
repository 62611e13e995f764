/*
 * Builds a Client from a trust bundle, with a fixed timeout and a redirect policy that logs each
 * hop and lets it pass. If the TLS settings cannot be made, the cause is logged and null returned,
 * so callers must test the pointer.
 */
#include "https/https_client.hpp"

#include "logging/logging.hpp"

namespace https {

std::unique_ptr<Client> NewHttpsClient(std::string_view bundleFile, bool insecure) {
  auto tls = makeTLSConfig(bundleFile, insecure);
  if (!tls) {
    logging::Errorf("{}", tls.error());
    return nullptr;
  }
  return std::make_unique<Client>(ClientOptions{
      .Timeout = kHttpsClientTimeout,
      .TLS = std::move(*tls),
      .CheckRedirect = redirectPolicyFN,
  });
}

common::Result<void> redirectPolicyFN(const Request& request, const std::vector<Request>& previous) {
  logging::Debugf("Redirect: {} {} To: '{}'", request.Method, "HTTP/1.1", request.URL.buffer());
  for (const auto& earlier : previous) logging::Debugf("  Via: '{}'", earlier.URL.buffer());
  return {};
}

}  // namespace https
