/*
 * Serves the certificate check's GET requests through one HTTPS client per fetcher, built from a
 * TLS configuration that must succeed before any fetcher exists.
 */
#include "enrollment/http_fetcher.hpp"

#include <chrono>

#include "https/client.hpp"

namespace enrollment {
namespace {

constexpr std::chrono::seconds kCheckRequestTimeout{10};

class ClientFetcher : public HttpFetcher {
 public:
  explicit ClientFetcher(https::TLSConfig tls)
      : client_(https::ClientOptions{.Timeout = kCheckRequestTimeout,
                                     .TLS = std::move(tls),
                                     .CheckRedirect = https::defaultRedirectPolicy}) {}

  common::Result<FetchedDocument> Get(boost::urls::url_view url) override {
    // The URL is copied into an owning boost::urls::url because a url_view only refers to the
    // caller's characters.
    auto response = https::DoBlocking(client_, https::Request{"GET", boost::urls::url(url), {}});
    if (!response) return response.error();
    // Reached for any status code, so a caller must look at StatusCode before using Body; a 404
    // page arrives here like a good answer.
    return FetchedDocument{response->StatusCode, std::move(response->Status), std::move(response->Body)};
  }

 private:
  https::Client client_;
};

}  // namespace

common::Result<std::unique_ptr<HttpFetcher>> makeCheckFetcher(const std::vector<pki::Certificate>& anchors,
                                                              bool insecure) {
  auto tls = https::TLSConfigWithRoots(anchors, insecure);
  if (!tls) return tls.error();
  return std::unique_ptr<HttpFetcher>(std::make_unique<ClientFetcher>(std::move(*tls)));
}

}  // namespace enrollment
