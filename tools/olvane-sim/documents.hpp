#pragma once
// The documents the platform serves over HTTP(S): the HA status document of an
// instance, the CA list and the CRLs.

#include <boost/beast/http.hpp>

#include <string>

#include "platform.hpp"

namespace sim {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Answers a plain GET. `instance` is the one the balancer picked for the request.
Response ServeDocument(Platform& platform, const boost::beast::http::request<boost::beast::http::string_body>& request,
                       const Instance& instance);

// Paths of the CRL distribution points on this simulator.
std::string CrlPath(const std::string& caId, bool pem);

std::string Base64(const std::string& bytes);

}  // namespace sim
