/*
 * Obtains certificate revocation lists and checks a certificate's serial number against them. The
 * list's address comes either from the certificate's own distribution points or, through
 * fallbackCrlUrl, from the address of the CA list. fetchCRL only downloads and decodes; the
 * signature is verified in checkCRL, so a list must pass through there before its content counts.
 */
#include "enrollment/crl.hpp"

#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "logging/logging.hpp"
#include "pki/asymmetric_rsa.hpp"

namespace enrollment {
namespace {

using boost::urls::scheme;

common::Result<Crl> parseCRL(std::string_view body) {
  Crl crl;
  if (body.starts_with("-----BEGIN X509 CRL")) {
    // The BIO reads the body in place without copying it, so the body must stay alive until
    // BIO_free.
    BIO* in = BIO_new_mem_buf(body.data(), static_cast<int>(body.size()));
    crl.reset(in ? PEM_read_bio_X509_CRL(in, nullptr, nullptr, nullptr) : nullptr);
    BIO_free(in);
  } else {
    const auto* cursor = reinterpret_cast<const unsigned char*>(body.data());
    crl.reset(d2i_X509_CRL(nullptr, &cursor, static_cast<long>(body.size())));
    // As the cursor stops after the parsed list, a difference from the body's end means extra
    // bytes, and the list is dropped.
    if (crl && cursor != reinterpret_cast<const unsigned char*>(body.data()) + body.size()) crl.reset();
  }
  if (!crl) return common::fail("failed to decode CRL: {}", pki::opensslError("trailing data"));
  return crl;
}

}  // namespace

common::Result<Crl> fetchCRL(HttpFetcher& fetcher, boost::urls::url_view url) {
  auto document = fetcher.Get(url);
  if (!document) return common::fail("failed to fetch CRL: {}", document.error());
  if (document->StatusCode != 200) return common::fail("failed to fetch CRL: {}", document->Status);
  return parseCRL(document->Body);
}

// A certificate without the extension gives a null stack, whose count is -1, so the loops do not
// run and the result is empty.
std::vector<std::string> crlDistributionPoints(X509& cert) {
  std::vector<std::string> urls;
  auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(&cert, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points, i);
    if (!point->distpoint || point->distpoint->type != 0) continue;  // full names only
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      // ASN.1 strings carry their own length, so that is used rather than a terminator. The copy
      // is needed because the text is freed with the points below.
      urls.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                        static_cast<size_t>(ASN1_STRING_length(uri)));
    }
  }
  CRL_DIST_POINTS_free(points);
  ERR_clear_error();
  return urls;
}

// Returns nullopt both when no http or https address is present and when one of them cannot be
// fetched, even if an earlier one succeeded. With several working addresses, the last list is the
// one returned.
std::optional<Crl> crlFromDistributionPoints(HttpFetcher& fetcher, X509& cert) {
  std::optional<Crl> held;
  for (const std::string& text : crlDistributionPoints(cert)) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) continue;
    // An owning copy, because the scheme may be changed below and the parsed view is read-only.
    boost::urls::url url(*parsed);
    const scheme id = url.scheme_id();
    if (id != scheme::http && id != scheme::https) continue;
    auto crl = fetchCRL(fetcher, url);
    // A plain http address gets a second try over https at the same host and path before it counts
    // as failed.
    if (!crl && id == scheme::http) {
      url.set_scheme_id(scheme::https);
      crl = fetchCRL(fetcher, url);
    }
    if (!crl) {
      logging::Errorf("{}", crl.error());
      return std::nullopt;
    }
    held = std::move(*crl);
  }
  return held;
}

// Changes only the path and keeps the rest of the CA list's URL. With the path "/v1/cas" and the
// issuer "ca1" the result is "/v1/cas/ca1/crl".
boost::urls::url fallbackCrlUrl(boost::urls::url_view caListUrl, std::string_view issuerId) {
  boost::urls::url url(caListUrl);
  const std::string base(url.path());
  std::string path = cleanJoin({base, issuerId, "crl"});
  // If the CA list's URL has no path, the join gives "ca1/crl", which needs a leading slash after
  // a host.
  if (url.has_authority() && !path.starts_with('/')) path.insert(0, "/");
  url.set_path(path);
  return url;
}

// The serial must belong to a certificate from this same issuer, since serial numbers are unique
// only within one CA. The signature is checked before any entry is read.
common::Result<void> checkCRL(X509_CRL& crl, X509& issuer, const ASN1_INTEGER& serial) {
  EVP_PKEY* key = X509_get0_pubkey(&issuer);
  if (!key || X509_CRL_verify(&crl, key) != 1)
    return common::fail("failed to check CRL: {}", pki::opensslError("signature verification failure"));
  // Null when the list revokes nothing; the count is then -1 and the check succeeds.
  const STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(&crl);
  for (int i = 0; i < sk_X509_REVOKED_num(revoked); ++i)
    if (ASN1_INTEGER_cmp(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i)), &serial) == 0)
      return common::fail("certificate has been revoked");
  return {};
}

// Joins the segments with slashes and resolves "." and ".." in the text alone. For "/a/" and
// "b/../c" the joined text is "/a//b/../c"; the empty elements vanish, ".." removes "b", and the
// result is "/a/c".
std::string cleanJoin(const std::vector<std::string_view>& segments) {
  std::string joined;
  for (std::string_view segment : segments) {
    // Skipping empty segments keeps an empty first one from turning the result into a rooted path.
    if (segment.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += segment;
  }
  if (joined.empty()) return "";

  const bool rooted = joined.front() == '/';
  // These views point into joined, which must not change from here on.
  std::vector<std::string_view> kept;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view element = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // A ".." removes the element before it. With nothing left to remove it is dropped in a
      // rooted path, so "/../x" gives "/x", but kept in a relative one, so "../x" stays as it is.
      if (!kept.empty() && kept.back() != "..") kept.pop_back();
      else if (!rooted) kept.push_back(element);
      continue;
    }
    kept.push_back(element);
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) clean += (i ? "/" : "") + std::string(kept[i]);
  // A relative path that cancels itself out, such as "a/..", becomes "."; only input without any
  // text gives an empty string.
  return clean.empty() ? "." : clean;
}

}  // namespace enrollment
