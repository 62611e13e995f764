/*
 * Reads a JSON list of CA certificates into a map keyed by CA id, and picks from such a map the CA
 * that signed a given certificate. fetchCAs downloads the list and hands the body to decodeCAs,
 * which checks and decodes each element in turn; a single bad element fails the whole list.
 * findIssuer then works on the finished map, and its result points into that map.
 */
#include "enrollment/ca_list.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <boost/json.hpp>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "pki/asymmetric_rsa.hpp"

namespace enrollment {
namespace {

namespace json = boost::json;

constexpr std::array<std::string_view, 7> kTextFields = {"id", "group_id", "type", "public_key",
                                                         "comment", "public_key_string", "x509_certificate"};

// Returns -1 for characters outside the alphabet. That includes "=", which decodeBase64 handles
// before it calls this.
int base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding (RFC 4648). Line breaks are skipped, as usual for Base64
// decoders; any other character outside the alphabet, padding anywhere but in the last
// group, or an incomplete last group fails, rather than yielding a silently shortened value.
std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::array<std::uint32_t, 4> group{};
  size_t filled = 0;      // characters of the current group, "=" included
  size_t padding = 0;     // "=" among them
  bool finished = false;  // a padded group ends the value
  for (char c : text) {
    if (c == '\r' || c == '\n') continue;
    if (finished) return std::nullopt;
    if (c == '=') {
      // One digit carries only 6 bits, less than a byte, so "=" can stand only in third or fourth
      // place of a group.
      if (filled < 2) return std::nullopt;
      ++padding;
    } else {
      const int digit = base64Digit(c);
      // Once a group has padding, no digit may follow in it: "AB=C" fails here.
      if (digit < 0 || padding > 0) return std::nullopt;
      group[filled] = static_cast<std::uint32_t>(digit);
    }
    if (++filled < group.size()) continue;
    // Four 6-bit digits make 24 bits, or three bytes, and each "=" takes one byte away. For "TWE="
    // the digits 19, 22 and 4 give 0x4D6100; with one padding character the bytes 4D and 61 are
    // kept, which is "Ma".
    const std::uint32_t bits = group[0] << 18 | group[1] << 12 | group[2] << 6 | group[3];
    out.push_back(static_cast<char>(bits >> 16 & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>(bits >> 8 & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
    finished = padding > 0;
    group = {};
    filled = 0;
  }
  // Leftover characters mean a cut-off group, such as "TWE" without its padding.
  if (filled != 0) return std::nullopt;
  return out;
}

// Missing, null and non-string fields all read as empty. The view points into the element and is
// valid only as long as the element is.
std::string_view textField(const json::object& element, std::string_view key) {
  const json::value* value = element.if_contains(key);
  return value && value->is_string() ? std::string_view(value->get_string()) : std::string_view();
}

// The field types of one element; unused fields must still have their type.
common::Result<void> checkFieldTypes(const json::object& element) {
  for (std::string_view key : kTextFields)
    if (const json::value* value = element.if_contains(key); value && !value->is_string() && !value->is_null())
      return common::fail("field \"{}\" is not a string", key);
  // A number written with a fraction, such as 1.0, is parsed as a double and is therefore refused.
  if (const json::value* size = element.if_contains("size");
      size && !size->is_int64() && !size->is_uint64() && !size->is_null())
    return common::fail("field \"size\" is not an integer number");
  return {};
}

common::Result<std::pair<std::string, pki::Certificate>> decodeElement(const json::value& value) {
  // Stands in for a null element, which then passes the type check and fails below for having no
  // certificate. It is static so that the reference stays valid.
  static const json::object kEmpty;
  if (!value.is_object() && !value.is_null()) return common::fail("CA record is not an object");
  const json::object& element = value.is_object() ? value.get_object() : kEmpty;
  if (auto typed = checkFieldTypes(element); !typed) return typed.error();

  std::string id(textField(element, "id"));
  auto der = decodeBase64(textField(element, "x509_certificate"));
  if (!der) return common::fail("CA '{}': illegal base64 data", id);
  if (der->empty()) return common::fail("CA '{}': no certificate", id);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der->data());
  const auto* end = cursor + der->size();
  pki::Certificate cert(d2i_X509(nullptr, &cursor, static_cast<long>(der->size())));
  // d2i_X509 moves the cursor past what it has read; if it stops short of the end, extra bytes
  // follow the certificate and the element is refused.
  if (!cert || cursor != end)
    return common::fail("CA '{}': malformed certificate: {}", id, pki::opensslError("trailing data"));
  return std::pair{std::move(id), std::move(cert)};
}

// Compares the DER encodings byte for byte, so names that differ only in letter case or string
// type are not equal. The byte pointers belong to the names and must not be freed.
bool nameEquals(const X509_NAME* a, const X509_NAME* b) {
  const unsigned char* aBytes = nullptr;
  const unsigned char* bBytes = nullptr;
  size_t aLength = 0;
  size_t bLength = 0;
  if (X509_NAME_get0_der(a, &aBytes, &aLength) != 1 || X509_NAME_get0_der(b, &bBytes, &bLength) != 1) return false;
  return aLength == bLength && std::equal(aBytes, aBytes + aLength, bBytes);
}

// Version 3 CAs need basic constraints with the CA flag; a key usage, when present, must
// allow certificate signing.
bool maySignCertificates(X509* ca) {
  auto* constraints = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(ca, NID_basic_constraints, nullptr, nullptr));
  // Without readable basic constraints, only certificates older than version 3, which have no
  // extensions, are accepted.
  bool allowed = constraints ? constraints->ca != 0 : X509_get_version(ca) != X509_VERSION_3;
  BASIC_CONSTRAINTS_free(constraints);
  const std::uint32_t usage = X509_get_key_usage(ca);
  // X509_get_key_usage returns UINT32_MAX when the extension is absent, which means no
  // restriction.
  if (usage != UINT32_MAX && !(usage & KU_KEY_CERT_SIGN)) allowed = false;
  return allowed;
}

}  // namespace

common::Result<CAMap> decodeCAs(std::string_view body) {
  CAMap cas;
  // An empty body is not valid JSON, so it has to be caught before the parser. Like a JSON null,
  // it means no CAs and is not an error.
  if (body.empty()) return cas;
  boost::system::error_code ec;
  json::value document = json::parse(body, ec);
  if (ec) return common::fail("failed to decode ca certs: {}", ec.message());
  if (document.is_null()) return cas;
  if (!document.is_array()) return common::fail("failed to decode ca certs: CA list is not an array");
  for (const json::value& value : document.get_array()) {
    auto entry = decodeElement(value);
    if (!entry) return common::fail("failed to decode ca certs: {}", entry.error());
    // When an id occurs twice, the later element replaces the earlier one.
    cas.insert_or_assign(std::move(entry->first), std::move(entry->second));
  }
  return cas;
}

common::Result<CAMap> fetchCAs(HttpFetcher& fetcher, boost::urls::url_view url) {
  auto document = fetcher.Get(url);
  if (!document) return common::fail("failed to get ca certs: {}", document.error());
  if (document->StatusCode != 200) return common::fail("failed to get ca cert: {}", document->Status);
  return decodeCAs(document->Body);
}

// Several CAs can share a subject name, for example after a key change, so a matching name only
// makes a candidate and the signature decides. The returned certificate pointer is owned by the
// map, which must outlive the Issuer.
std::optional<Issuer> findIssuer(const CAMap& cas, X509& cert) {
  for (const auto& [id, ca] : cas) {
    if (!nameEquals(X509_get_subject_name(ca.get()), X509_get_issuer_name(&cert))) continue;
    if (!maySignCertificates(ca.get())) continue;
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    if (key && X509_verify(&cert, key) == 1) return Issuer{id, ca.get()};
  }
  // Failed signature checks leave entries in OpenSSL's error queue; without this, a later error
  // report could pick them up.
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace enrollment
