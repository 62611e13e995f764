#pragma once
// The CA list the platform publishes: a JSON array of CA records, each carrying its
// certificate as Base64 DER.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url_view.hpp>

#include "enrollment/http_fetcher.hpp"
#include "common/result.hpp"
#include "pki/x509.hpp"

namespace enrollment {

// CA id to certificate; a repeated id keeps the later entry.
using CAMap = std::map<std::string, pki::Certificate>;

common::Result<CAMap> fetchCAs(HttpFetcher& fetcher, boost::urls::url_view url);
common::Result<CAMap> decodeCAs(std::string_view body);

struct Issuer {
  std::string id;
  X509* cert;
};

// A CA whose subject is the certificate's issuer, that may sign certificates and whose key
// verifies the certificate's signature.
std::optional<Issuer> findIssuer(const CAMap& cas, X509& cert);

}  // namespace enrollment
