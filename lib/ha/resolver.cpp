/*
 * Finds the instances behind a load balancer by asking one status URL repeatedly, and checks later
 * that a cookie still leads to its instance. NewHAResolver validates the parameters, builds a
 * client with its own trust settings and hands both to the resolver. Resolution and verification
 * share getResponse, which turns an HTTP exchange into an application id and the cookies set;
 * resolution feeds these into an InstanceCollector, verification compares them with what the
 * caller expects.
 */
#include "ha/resolver.hpp"

#include <set>

#include <boost/url/parse.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "ha/instance_collector.hpp"
#include "ha/status_document.hpp"
#include "https/client.hpp"
#include "https/https_client.hpp"
#include "logging/logging.hpp"
#include "pki/asymmetric_rsa.hpp"
#include "pki/x509.hpp"

namespace ha {
namespace {

namespace asio = boost::asio;

// What one status answer tells: the instance that answered and the cookies it set.
struct statusAnswer {
  std::vector<https::Cookie> cookies;
  std::string appId;
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// PEM_read_bio allocates its name, header and data with OpenSSL's allocator, so they have to go
// back through OPENSSL_free and not delete.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

// The first PEM block must be a certificate that parses; the trust store itself is built
// from every certificate of the text.
common::Result<void> checkTrustAnchor(const std::string& pem) {
  std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char *rawName = nullptr, *rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  const bool found = in && PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &length) == 1;
  // Ownership is taken before the first return, so the buffers are released on the failing paths
  // too; after a failed read the pointers are still null.
  std::unique_ptr<char, OpenSslFree> name(rawName), header(rawHeader);
  std::unique_ptr<unsigned char, OpenSslFree> data(rawData);
  if (!found || std::string_view(name.get()) != "CERTIFICATE") {
    // A failed PEM read leaves entries in the thread's OpenSSL error queue, where a later,
    // unrelated call could report them as its own.
    ERR_clear_error();
    logging::Errorf("Invalid TrustAnchorCertificate: not in pem format");
    return common::fail("Invalid TrustAnchorCertificate: not in pem format");
  }
  // d2i_X509 moves cursor past the bytes it consumed while data keeps the start of the block. For
  // a block of 900 bytes whose certificate takes 890, cursor stops 10 bytes short of the end and
  // the comparison below rejects it.
  const unsigned char* cursor = data.get();
  pki::Certificate certificate(d2i_X509(nullptr, &cursor, length));
  // Bytes after the certificate make the block unusable, as the trust store that is built
  // from the text judges it; such an anchor would silently trust nothing.
  if (!certificate || cursor != data.get() + length) {
    const std::string cause = pki::opensslError(certificate ? "trailing data" : "malformed certificate");
    logging::Errorf("Invalid TrustAnchorCertificate: {}", cause);
    return common::fail("Invalid TrustAnchorCertificate: {}", cause);
  }
  return {};
}

common::Result<boost::urls::url> parseEndPoint(const std::string& text) {
  // This grammar also accepts relative references. "/status" parses, but it has no scheme and is
  // turned down by the scheme check.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return common::fail("parse \"{}\": {}", text, parsed.error().message());
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) {
    logging::Errorf("Invalid APIEndPoint url '{}'", text);
    return common::fail("Invalid APIEndPoint url '{}'", text);
  }
  // The parse result only views the text, so the copy is what lets the URL outlive it.
  return boost::urls::url(*parsed);
}

class httpsHAResolver final : public HAResolver {
 public:
  // knownLBCookies_ is filled from params_, not from the moved-from argument. That works because
  // members are initialised in declaration order and params_ is declared first.
  httpsHAResolver(Params params, boost::urls::url endPoint, std::unique_ptr<https::Client> client)
      : params_(std::move(params)),
        endPoint_(std::move(endPoint)),
        httpsClient_(std::move(client)),
        knownLBCookies_(params_.KnownCookies.begin(), params_.KnownCookies.end()) {}

  asio::awaitable<common::Result<Instances>> ResolveHAInstances() override {
    auto instances = co_await fetchHTTPSCookies();
    if (instances) logging::Infof("Resolved {} HA instances", instances->size());
    co_return instances;
  }

  asio::awaitable<common::Result<std::optional<https::Cookie>>> VerifyHAInstance(std::string appId,
                                                                          std::optional<https::Cookie> cookie) override {
    if (!cookie) co_return std::optional<https::Cookie>{};
    https::Request request = statusRequest();
    // Sending the cookie makes this request differ from those of a resolution: the balancer is
    // asked for the pinned instance instead of a free choice.
    request.Headers.push_back({"Cookie", https::cookieText(*cookie)});
    logging::Debugf("Verifying appID '{}' using cookie '{}'", appId, https::cookieText(*cookie));

    auto answer = co_await getResponse(std::move(request));
    if (!answer) co_return answer.error();
    if (answer->appId != appId) co_return ErrMismatchingAppID();
    // The given cookie is kept unless the answer sets one of the same name, and the last such one
    // wins: for lb=a and an answer setting lb=b, the caller gets lb=b. Other cookies are ignored.
    https::Cookie renewed{cookie->Name, cookie->Value};
    for (const auto& set : answer->cookies)
      if (set.Name == renewed.Name) renewed = https::Cookie{set.Name, set.Value};
    co_return std::optional<https::Cookie>(std::move(renewed));
  }

 private:
  https::Request statusRequest() const {
    https::Request request;
    request.URL = endPoint_;
    return request;
  }

  asio::awaitable<common::Result<Instances>> fetchHTTPSCookies() {
    logging::Infof("Connecting to Olvane at {}", params_.APIEndPoint);
    // A new collector for each resolution, so conflicts seen in an earlier one have no influence.
    // With MaxInstances at 0 or below, no request is sent and the result is an empty map, not an
    // error.
    InstanceCollector collector(knownLBCookies_);
    for (std::int64_t i = 0; i < params_.MaxInstances; ++i) {
      // No cookie, and the client closes every connection after its answer: each request
      // reaches the balancer afresh and may land on another instance.
      auto answer = co_await getResponse(statusRequest());
      // A failed request is already logged and still uses up one of the attempts: with
      // MaxInstances 5 and two failures, three answers reach the collector. If all of them fail,
      // the result is empty but successful.
      if (!answer) continue;
      // In contrast to a failed request, an error from the collector ends the whole resolution and
      // discards what was found.
      if (auto added = collector.Add(answer->appId, answer->cookies); !added) co_return added.error();
    }
    co_return collector.Result();
  }

  // Logs its failures itself, so callers only pass the error on or skip it. Any status but 200
  // counts as a failure, and the body is then not decoded.
  asio::awaitable<common::Result<statusAnswer>> getResponse(https::Request request) const {
    auto response = co_await httpsClient_->Do(std::move(request));
    if (!response) {
      logging::Errorf("{}", response.error());
      co_return response.error();
    }
    if (response->StatusCode != 200) {
      logging::Errorf("Request failed with status {}", response->Status);
      co_return common::fail("Request failed with status {}", response->Status);
    }
    auto data = decodeStatusDocument(response->Body);
    if (!data) {
      logging::Errorf("Content: {}", response->Body);
      logging::Errorf("{}", data.error());
      co_return data.error();
    }
    logging::Debugf("Service version: {}, appid: {}, status: {}", data->Version, data->AppID, data->Status);
    co_return statusAnswer{response->Cookies(), std::move(data->AppID)};
  }

  const Params params_;
  const boost::urls::url endPoint_;
  const std::unique_ptr<https::Client> httpsClient_;
  const std::set<std::string> knownLBCookies_;
};

}  // namespace

const common::Error& ErrMismatchingAppID() {
  // A std::error_code refers to its category by address and compares it by address. Both objects
  // are therefore static, with kinds created before the error that points to it.
  static const common::ErrorKinds kinds("ha");
  static const common::Error mismatch{"mismatching appID", std::error_code(1, kinds)};
  return mismatch;
}

// Compares the kind and not the message, so the text may change without breaking callers.
bool IsMismatchingAppID(const common::Error& error) { return error.kind == ErrMismatchingAppID().kind; }

common::Result<std::shared_ptr<HAResolver>> NewHAResolver(Params params) {
  // With no known names, the collector would take every answer for one without a pinning cookie
  // and fail as soon as a second instance appeared.
  if (params.KnownCookies.empty()) {
    logging::Errorf("No known load balancer cookies specified");
    return common::fail("No known load balancer cookies specified");
  }
  auto endPoint = parseEndPoint(params.APIEndPoint);
  if (!endPoint) return endPoint.error();
  if (!params.TrustAnchorCertificate.empty())
    if (auto checked = checkTrustAnchor(params.TrustAnchorCertificate); !checked) return checked.error();

  // The bundle named here matters only for whether the client can be created; its TLS settings are
  // replaced below, before the client is handed to the resolver.
  auto client = https::NewHttpsClient(params.TrustAnchorsFile, params.TLSInsecure);
  if (!client) return common::fail("Failed to create HTTPS client");
  // The resolver's own transport: only the given anchors are trusted, whatever the
  // daemon's general TLS settings say.
  auto tls = https::TLSConfigWithRoots(pki::ParseCertificatesPEM(params.TrustAnchorCertificate), params.TLSInsecure);
  if (!tls) return tls.error();
  client->SetTLSConfig(std::move(*tls));

  return std::shared_ptr<HAResolver>(
      std::make_shared<httpsHAResolver>(std::move(params), std::move(*endPoint), std::move(client)));
}

}  // namespace ha
