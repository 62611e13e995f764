#pragma once
// The pure pieces of service assembly: where the CA list lives, the subject of a new
// certificate request, the HA status URL of a service, and which settings each part of
// the service receives.

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "ha/resolver.hpp"
#include "control/client.hpp"
#include "control/cred_cache.hpp"
#include "settings/settings.hpp"

namespace icapd {

// The platform's CA list below its public endpoint: the endpoint's own path joined with
// "authorizer/api/v1/icap/cas" and cleaned (repeated slashes, "." and ".." resolved).
common::Result<std::string> caListUrl(std::string_view publicEndpoint);

// "OU=Olvane ICAP/CN=<proxy name>\/<host name>", or the proxy name alone as the common
// name when the host name is unknown. The escaped slash keeps "name/host" one value.
std::string certificateSubject(std::string_view proxyName, std::string_view hostName);

// "<endpoint>/<service>/api/v1/status", formatted as plain text: an endpoint ending in a
// slash gives a double slash, as the platform's balancer expects nothing else.
std::string haStatusUrl(std::string_view publicEndpoint, std::string_view service);

// What every control connection shares; the endpoint, protocol and cookie are set per
// connection.
control::ClientParameters clientParameterTemplate(const settings::Settings& settings, control::CredCache& cache);

// The HA resolver of the service whose status document is at `statusUrl`. The balancer's
// cookie names are split at commas, kept exactly as written.
ha::Params haResolverParameters(const settings::Settings& settings, std::string statusUrl);

}  // namespace icapd
