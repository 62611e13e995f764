/*
 * Builds the answers to document requests: the JSON status, the CA list, and the CRL in DER or
 * PEM. ServeDocument rejects methods other than GET, cuts the query off the target and routes by
 * path to one builder. The builders look up the fault mode at each request, in the instance's
 * behaviour for the status and in the platform's trust settings for the CA list and CRL, and
 * answer either properly or with that defect. Responses are assembled in make; cookies and
 * keep-alive are left to the caller.
 */
#include "documents.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>

namespace sim {
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kCasPath = "/authorizer/api/v1/icap/cas";
constexpr std::string_view kStatusSuffix = "/api/v1/status";

Response make(http::status status, std::string body, const char* contentType, unsigned version) {
  Response response{status, version};
  response.set(http::field::server, "olvane-sim");
  response.set(http::field::content_type, contentType);
  // The body has to be in place before prepare_payload, which derives Content-Length from it.
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

Response notFound(unsigned version) { return make(http::status::not_found, "not found\n", "text/plain", version); }

// In garbage mode the status is 200 and the content type still says JSON, so only parsing the body
// reveals the fault; error mode already shows in the 503.
Response statusDocument(const Instance& instance, unsigned version) {
  switch (instance.behaviour.status) {
    case StatusMode::error:
      return make(http::status::service_unavailable, "unavailable\n", "text/plain", version);
    case StatusMode::garbage:
      return make(http::status::ok, "this is not json", "application/json", version);
    case StatusMode::ok:
      break;
  }
  boost::json::object doc{{"version", "olvane-sim 1.0"},
                          {"status", "ok"},
                          {"status_message", "running"},
                          {"status_details", boost::json::array{boost::json::object{{"component", "control"},
                                                                                    {"state", "up"}}}},
                          {"app_id", instance.appId}};
  return make(http::status::ok, boost::json::serialize(doc), "application/json", version);
}

boost::json::object apiCa(const std::string& id, const X509* cert, const char* comment) {
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, so the bytes are copied and the
  // buffer released with OPENSSL_free. A negative length, its failure result, counts as 0 and
  // leaves the certificate field empty.
  int len = i2d_X509(cert, &der);
  std::string bytes(reinterpret_cast<char*>(der), len > 0 ? static_cast<size_t>(len) : 0);
  OPENSSL_free(der);
  return {{"id", id},
          {"group_id", "sim"},
          {"type", "x509"},
          {"size", 2048},
          {"public_key", ""},
          {"comment", comment},
          {"public_key_string", ""},
          {"x509_certificate", Base64(bytes)}};
}

Response caList(Platform& platform, unsigned version) {
  const std::string& mode = platform.trust().caList;
  if (mode == "error") return make(http::status::internal_server_error, "error\n", "text/plain", version);
  if (mode == "empty") return make(http::status::ok, "", "application/json", version);
  boost::json::array list;
  // The decoy bears the same subject as the real CA under another key: only a
  // signature check tells them apart.
  if (mode == "decoy") list.push_back(apiCa("0", platform.decoyCa(), "decoy"));
  auto real = apiCa(platform.options().caId, platform.authority().ca().cert.get(), "simulator CA");
  if (mode == "missing_certificate") real.erase("x509_certificate");
  list.push_back(std::move(real));
  return make(http::status::ok, boost::json::serialize(list), "application/json", version);
}

Response crl(Platform& platform, bool pem, unsigned version) {
  const std::string& mode = platform.trust().crl;
  if (mode == "missing") return notFound(version);
  if (mode == "garbage") return make(http::status::ok, "not a crl", "application/pkix-crl", version);
  // A null signer leaves the choice of key to the authority; only bad_signature names one.
  const EVP_PKEY* signer = mode == "bad_signature" ? platform.decoyKey() : nullptr;
  auto body = pem ? platform.authority().CrlPem(signer) : platform.authority().CrlDer(signer);
  if (!body) return make(http::status::internal_server_error, body.error().message, "text/plain", version);
  return make(http::status::ok, std::move(*body), pem ? "application/x-pem-file" : "application/pkix-crl", version);
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // Sizes are compared first because the subtraction would wrap for a text shorter than the
  // suffix, and substr would then throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string CrlPath(const std::string& caId, bool pem) { return "/crl/" + caId + (pem ? ".pem" : ".crl"); }

std::string Base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: 4 input bytes give 4 * 2 + 1 = 9, the call returns 8 and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

Response ServeDocument(Platform& platform, const http::request<http::string_body>& request, const Instance& instance) {
  const unsigned version = request.version();
  if (request.method() != http::verb::get)
    return make(http::status::method_not_allowed, "GET only\n", "text/plain", version);
  std::string_view target = request.target();
  std::string_view path = target.substr(0, target.find('?'));
  const std::string& caId = platform.options().caId;

  if (endsWith(path, kStatusSuffix)) return statusDocument(instance, version);
  if (endsWith(path, kCasPath)) return caList(platform, version);
  // For CA id 1 the DER form is found under any path ending in /authorizer/api/v1/icap/cas/1/crl
  // and at exactly /crl/1.crl, the PEM form only at /crl/1.pem.
  if (endsWith(path, fmt::format("{}/{}/crl", kCasPath, caId))) return crl(platform, false, version);
  if (path == CrlPath(caId, false)) return crl(platform, false, version);
  if (path == CrlPath(caId, true)) return crl(platform, true, version);
  return notFound(version);
}

}  // namespace sim
