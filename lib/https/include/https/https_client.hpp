#pragma once
// The daemon's standard outgoing HTTPS client: the TLS settings of makeTLSConfig, a long
// overall time limit and a redirect policy that logs every hop.

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "https/client.hpp"

namespace https {

inline constexpr std::chrono::seconds kHttpsClientTimeout{240};

// None when the TLS settings cannot be built (the reason is logged). `bundleFile` and
// `insecure` are the daemon's tls.trust_anchors_file and tls.insecure.
std::unique_ptr<Client> NewHttpsClient(std::string_view bundleFile, bool insecure);

// Logs the redirect and the chain that led to it; always allows it.
common::Result<void> redirectPolicyFN(const Request& request, const std::vector<Request>& previous);

}  // namespace https
