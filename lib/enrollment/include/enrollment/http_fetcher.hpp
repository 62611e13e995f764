#pragma once
// The HTTP access the certificate check needs: plain GETs answered with a status and a
// body. Tests replace it with a fake that serves generated CA lists and CRLs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/url/url_view.hpp>

#include "common/result.hpp"
#include "pki/x509.hpp"

namespace enrollment {

struct FetchedDocument {
  unsigned StatusCode = 0;
  std::string Status;  // code and reason, e.g. "404 Not Found"
  std::string Body;
};

class HttpFetcher {
 public:
  virtual ~HttpFetcher() = default;
  // A transport failure is an error; any HTTP answer is a document.
  virtual common::Result<FetchedDocument> Get(boost::urls::url_view url) = 0;
};

// Builds the fetcher for one check from the trust anchors and the verification switch.
using FetcherFactory =
    std::function<common::Result<std::unique_ptr<HttpFetcher>>(const std::vector<pki::Certificate>& anchors, bool insecure)>;

// Direct connections (no proxy), 10 seconds per request, at most 10 redirects, server
// verification against `anchors` only unless `insecure`.
common::Result<std::unique_ptr<HttpFetcher>> makeCheckFetcher(const std::vector<pki::Certificate>& anchors,
                                                              bool insecure);

}  // namespace enrollment
