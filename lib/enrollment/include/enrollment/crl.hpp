#pragma once
// Revocation lists: where to find the issuer's CRL, fetching it, and checking a serial
// number against it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url.hpp>
#include <openssl/x509.h>

#include "enrollment/http_fetcher.hpp"
#include "common/result.hpp"

namespace enrollment {

struct CrlFree {
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
using Crl = std::unique_ptr<X509_CRL, CrlFree>;

// DER, or PEM "X509 CRL".
common::Result<Crl> fetchCRL(HttpFetcher& fetcher, boost::urls::url_view url);

// The URI full names of the certificate's CRL distribution points, in order.
std::vector<std::string> crlDistributionPoints(X509& cert);

// Walks the distribution points: "http" and "https" points only, an "http" failure retried
// over "https". A point that still fails is logged and ends the walk with nothing, so the
// caller falls back to the platform's CRL; otherwise the last CRL fetched is kept.
std::optional<Crl> crlFromDistributionPoints(HttpFetcher& fetcher, X509& cert);

// The platform's CRL of a CA: the CA list's path followed by the CA id and "crl".
boost::urls::url fallbackCrlUrl(boost::urls::url_view caListUrl, std::string_view issuerId);

common::Result<void> checkCRL(X509_CRL& crl, X509& issuer, const ASN1_INTEGER& serial);

// Go-style path join: segments joined by single slashes, "." and ".." resolved, no
// trailing slash.
std::string cleanJoin(const std::vector<std::string_view>& segments);

}  // namespace enrollment
