#pragma once
// X.509 helpers: distinguished names from their text form, the signature algorithm that
// suits a key, PKCS#10 requests and certificates read from PEM text.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/result.hpp"

namespace pki {

struct CertificateFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, CertificateFree>;

using ObjectIdentifier = std::vector<std::uint32_t>;

struct AttributeTypeAndValue {
  ObjectIdentifier Type;
  std::string Value;
  bool operator==(const AttributeTypeAndValue&) const = default;
};

// A distinguished name: every attribute in Names, the common ones also in their fields.
struct PKIXName {
  std::vector<std::string> Country{}, Organization{}, OrganizationalUnit{};
  std::vector<std::string> Locality{}, Province{}, StreetAddress{}, PostalCode{};
  std::string SerialNumber{}, CommonName{};
  std::vector<AttributeTypeAndValue> Names{};
  bool operator==(const PKIXName&) const = default;
};

// Parses "OU=Olvane ICAP/CN=web1\/host7" style names: components split at `separator`
// unless the separator follows `escape`; types are keywords (CN, OU, ...) or dotted
// identifiers; the value is everything after the first "=".
common::Result<PKIXName> ParsePKIXName(std::string_view dn, std::string_view separator,
                                       std::string_view escape);

// "2.5.4.3" -> {2, 5, 4, 3}; every part a decimal number up to 4294967295.
common::Result<ObjectIdentifier> parseOIDIdString(std::string_view text);

struct SignatureAlgorithm {
  std::string Name;        // e.g. "SHA256-RSA"
  std::string OID;         // dotted, e.g. "1.2.840.113549.1.1.11"
  const EVP_MD* Digest;    // the hash the signature is made over
  bool operator==(const SignatureAlgorithm&) const = default;
};

// SHA-256 with RSA for RSA keys; ECDSA with the hash that matches the curve size.
common::Result<SignatureAlgorithm> GetX509SignatureAlgorithm(const EVP_PKEY& key);

// A PKCS#10 request as PEM "CERTIFICATE REQUEST", signed with `key`. The subject holds C,
// ST, L, street, postal code, O, OU, CN and serial number in that order; the extra names
// (IP addresses and DNS names) go into a subject alternative name extension request only
// when there are any.
common::Result<std::string> CreateCertificateRequest(const PKIXName& subject,
                                                     const std::vector<std::string>& extraNames,
                                                     EVP_PKEY& key,
                                                     const SignatureAlgorithm& algorithm);

// Every "CERTIFICATE" PEM block of the text that holds one whole certificate. Other blocks,
// and blocks that cannot be read or hold bytes after the certificate, are skipped.
std::vector<Certificate> ParseCertificatesPEM(std::string_view pem);

}  // namespace pki
