/*
 * Parses distinguished names, chooses a signature algorithm for a key, builds signed PKCS#10
 * requests and reads certificates from PEM text. A name string is split into components, each type
 * is resolved to a dotted identifier, and the result goes into the attribute list and any matching
 * field; a request's subject is built from the fields. OpenSSL objects stay with their owner until
 * a set0 or push call hands them over. The OpenSSL error queue is shared by the calls of a thread,
 * so errors that are expected or ignored are cleared.
 */
#include "pki/x509.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <map>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "pki/asymmetric_rsa.hpp"

namespace pki {
namespace {

// Turns a free function into a stateless deleter type. The template needs a function returning
// void, which is why BIO_free, which returns int, and OPENSSL_free, a macro, have wrappers below.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

void freeBio(BIO* bio) { BIO_free(bio); }
void freeOpensslBytes(char* p) { OPENSSL_free(p); }
void freeBytes(unsigned char* p) { OPENSSL_free(p); }
void freeGeneralNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
void freeExtensions(STACK_OF(X509_EXTENSION)* exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }

using Bio = Owned<BIO, freeBio>;

// Lookup is case-sensitive, so "cn" is not found and then fails as a dotted identifier. SN is the
// surname; the serial number has its own keyword.
const std::map<std::string_view, std::string_view>& keywords() {
  static const std::map<std::string_view, std::string_view> table = {
      {"CN", "2.5.4.3"},
      {"SN", "2.5.4.4"},
      {"serialNumber", "2.5.4.5"},
      {"C", "2.5.4.6"},
      {"L", "2.5.4.7"},
      {"ST", "2.5.4.8"},
      {"streetAddress", "2.5.4.9"},
      {"O", "2.5.4.10"},
      {"OU", "2.5.4.11"},
      {"title", "2.5.4.12"},
      {"postalCode", "2.5.4.17"},
      {"GN", "2.5.4.42"},
      {"initials", "2.5.4.43"},
      {"generationQualifier", "2.5.4.44"},
      {"dnQualifier", "2.5.4.46"},
      {"pseudonym", "2.5.4.65"},
      {"DC", "0.9.2342.19200300.100.1.25"},
      {"emailAddress", "1.2.840.113549.1.9.1"},
      {"userid", "0.9.2342.19200300.100.1.1"},
  };
  return table;
}

bool isNameAttribute(const ObjectIdentifier& oid, std::uint32_t last) {
  return oid.size() == 4 && oid[0] == 2 && oid[1] == 5 && oid[2] == 4 && oid[3] == last;
}

// Sets the record field that belongs to the attribute, if any.
void fillField(PKIXName& name, const AttributeTypeAndValue& attribute) {
  const auto& oid = attribute.Type;
  const std::string& value = attribute.Value;
  // CommonName and SerialNumber hold one value, so a repeated attribute overwrites the earlier
  // one, while the list fields collect every value. An attribute with no branch here, such as
  // title or DC, stays in Names alone.
  if (isNameAttribute(oid, 3)) name.CommonName = value;
  else if (isNameAttribute(oid, 5)) name.SerialNumber = value;
  else if (isNameAttribute(oid, 6)) name.Country.push_back(value);
  else if (isNameAttribute(oid, 7)) name.Locality.push_back(value);
  else if (isNameAttribute(oid, 8)) name.Province.push_back(value);
  else if (isNameAttribute(oid, 9)) name.StreetAddress.push_back(value);
  else if (isNameAttribute(oid, 10)) name.Organization.push_back(value);
  else if (isNameAttribute(oid, 11)) name.OrganizationalUnit.push_back(value);
  else if (isNameAttribute(oid, 17)) name.PostalCode.push_back(value);
}

// The pieces are views into text, which must outlive them. With a separator there is one piece
// more than separators found, so "a/b/" gives "a", "b" and "", and an empty text gives one empty
// piece. An empty separator cuts the text into single characters.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  if (separator.empty()) {
    for (size_t i = 0; i < text.size(); ++i) pieces.push_back(text.substr(i, 1));
    return pieces;
  }
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + separator.size())
    pieces.push_back(text.substr(start, at - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

// Re-joins pieces whose separator was escaped; a carry still open after the last piece
// has no component to end in and is dropped.
std::vector<std::string> components(std::string_view dn, std::string_view separator, std::string_view escape) {
  std::vector<std::string> out;
  std::string carry;
  for (std::string_view piece : split(dn, separator)) {
    if (!escape.empty() && piece.ends_with(escape)) {
      carry.append(piece.substr(0, piece.size() - 1));
      carry.append(separator);
      continue;
    }
    out.push_back(carry + std::string(piece));
    carry.clear();
  }
  return out;
}

bool isPrintableStringChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" '()+,-./:=?").find(static_cast<char>(c)) != std::string_view::npos;
}

// PrintableString has a small alphabet without '@', '*' or '_', so a value such as "a@b" is stored
// as UTF8String.
int stringTypeFor(const std::string& value) {
  for (unsigned char c : value)
    if (!isPrintableStringChar(c)) return V_ASN1_UTF8STRING;
  return V_ASN1_PRINTABLESTRING;
}

// Several values of one type share one relative distinguished name.
bool addRdn(X509_NAME* name, int nid, const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& value = values[i];
    // The position -1 appends at the end. The last argument 0 opens a new relative name for the
    // first value and -1 adds each later one to it, so {"a", "b"} becomes one relative name with
    // two entries.
    if (X509_NAME_add_entry_by_NID(name, nid, stringTypeFor(value),
                                   reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, i == 0 ? 0 : -1) != 1)
      return false;
  }
  return true;
}

bool addSingle(X509_NAME* name, int nid, const std::string& value) {
  return value.empty() || addRdn(name, nid, {value});
}

bool fillSubject(X509_NAME* name, const PKIXName& subject) {
  return addRdn(name, NID_countryName, subject.Country) &&
         addRdn(name, NID_stateOrProvinceName, subject.Province) &&
         addRdn(name, NID_localityName, subject.Locality) &&
         addRdn(name, NID_streetAddress, subject.StreetAddress) &&
         addRdn(name, NID_postalCode, subject.PostalCode) &&
         addRdn(name, NID_organizationName, subject.Organization) &&
         addRdn(name, NID_organizationalUnitName, subject.OrganizationalUnit) &&
         addSingle(name, NID_commonName, subject.CommonName) &&
         addSingle(name, NID_serialNumber, subject.SerialNumber);
}

GENERAL_NAME* dnsName(const std::string& text) {
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!ia5 || ASN1_STRING_set(ia5, text.data(), static_cast<int>(text.size())) != 1) {
    ASN1_IA5STRING_free(ia5);
    return nullptr;
  }
  GENERAL_NAME* general = GENERAL_NAME_new();
  if (!general) {
    ASN1_IA5STRING_free(ia5);
    return nullptr;
  }
  // From here the general name owns the string, which is why only the paths above free it.
  GENERAL_NAME_set0_value(general, GEN_DNS, ia5);
  return general;
}

using OctetString = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

OctetString ipAddress(const std::string& text) {
  // Gives null for text that is neither IPv4 nor IPv6, which the caller uses to tell addresses
  // from DNS names.
  OctetString address(a2i_IPADDRESS(text.c_str()));
  ERR_clear_error();  // a2i_IPADDRESS queues an error for every text that is no address
  return address;
}

GENERAL_NAME* ipName(OctetString address) {
  GENERAL_NAME* general = GENERAL_NAME_new();
  // release hands the octets to the general name. When none could be allocated, the parameter
  // still owns them and frees them on return.
  if (general) GENERAL_NAME_set0_value(general, GEN_IPADD, address.release());
  return general;
}

// Takes over name in either outcome: the list owns it after a push, and otherwise it is freed
// here. A null name, from a failed allocation, counts as failure.
bool push(GENERAL_NAMES* names, GENERAL_NAME* name) {
  if (name && sk_GENERAL_NAME_push(names, name) > 0) return true;
  GENERAL_NAME_free(name);
  return false;
}

// DNS names first, then IP addresses, each in the order given.
common::Result<void> addAlternativeNames(X509_REQ* req, const std::vector<std::string>& extraNames) {
  Owned<GENERAL_NAMES, freeGeneralNames> names(sk_GENERAL_NAME_new_null());
  for (const auto& entry : extraNames)
    if (!ipAddress(entry) && !push(names.get(), dnsName(entry)))
      return common::fail("Failed to add DNS name '{}'", entry);
  for (const auto& entry : extraNames)
    if (OctetString address = ipAddress(entry); address && !push(names.get(), ipName(std::move(address))))
      return common::fail("Failed to add IP address '{}'", entry);

  Owned<STACK_OF(X509_EXTENSION), freeExtensions> extensions(sk_X509_EXTENSION_new_null());
  X509_EXTENSION* san = X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get());
  // The stack owns san once the push succeeds; before that it must be freed by hand.
  if (!san || sk_X509_EXTENSION_push(extensions.get(), san) <= 0) {
    X509_EXTENSION_free(san);
    return common::fail("Failed to build subject alternative names: {}", opensslError("encoding failed"));
  }
  if (X509_REQ_add_extensions(req, extensions.get()) != 1)
    return common::fail("Failed to add extension request: {}", opensslError("encoding failed"));
  return {};
}

void freeRequest(X509_REQ* req) { X509_REQ_free(req); }

}  // namespace

common::Result<ObjectIdentifier> parseOIDIdString(std::string_view text) {
  ObjectIdentifier oid;
  for (std::string_view part : split(text, ".")) {
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Each part must be all digits and fit 32 bits: "2..5", "2.5x" and a part of 4294967296 all
    // fail, and so does an empty text, which splits into one empty part.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      return common::fail("Invalid object identifier '{}'", text);
    oid.push_back(value);
  }
  return oid;
}

common::Result<PKIXName> ParsePKIXName(std::string_view dn, std::string_view separator,
                                       std::string_view escape) {
  PKIXName name;
  for (const std::string& component : components(dn, separator, escape)) {
    const size_t equals = component.find('=');
    // A component without '=' fails the whole name. With a non-empty separator, an empty dn or a
    // trailing separator gives such an empty component.
    if (equals == std::string::npos) return common::fail("Invalid x509 dn string");
    std::string_view type = std::string_view(component).substr(0, equals);
    // A type that is no keyword is kept and must parse as a dotted identifier, so 1.2.3=x is
    // accepted and FOO=x is not.
    if (auto keyword = keywords().find(type); keyword != keywords().end()) type = keyword->second;
    auto oid = parseOIDIdString(type);
    if (!oid) return common::fail("Invalid x509 dn string");
    AttributeTypeAndValue attribute{std::move(*oid), component.substr(equals + 1)};
    // Must come before the move below, which empties the attribute.
    fillField(name, attribute);
    name.Names.push_back(std::move(attribute));
  }
  return name;
}

common::Result<SignatureAlgorithm> GetX509SignatureAlgorithm(const EVP_PKEY& key) {
  if (EVP_PKEY_is_a(&key, "RSA"))
    return SignatureAlgorithm{"SHA256-RSA", "1.2.840.113549.1.1.11", EVP_sha256()};
  if (EVP_PKEY_is_a(&key, "EC")) {
    std::array<char, 80> curve{};
    size_t length = 0;
    // OpenSSL gives the curve as a name, which is turned into a number for the switch. A curve not
    // listed, or a name that cannot be read, falls through to the unsupported-key error.
    if (EVP_PKEY_get_utf8_string_param(&key, OSSL_PKEY_PARAM_GROUP_NAME, curve.data(), curve.size(), &length) == 1) {
      switch (OBJ_txt2nid(curve.data())) {
        case NID_secp224r1:
        case NID_X9_62_prime256v1:
          return SignatureAlgorithm{"ECDSA-SHA256", "1.2.840.10045.4.3.2", EVP_sha256()};
        case NID_secp384r1:
          return SignatureAlgorithm{"ECDSA-SHA384", "1.2.840.10045.4.3.3", EVP_sha384()};
        case NID_secp521r1:
          return SignatureAlgorithm{"ECDSA-SHA512", "1.2.840.10045.4.3.4", EVP_sha512()};
        default:
          break;
      }
    }
    ERR_clear_error();
  }
  const char* type = EVP_PKEY_get0_type_name(&key);
  return common::fail("Unsupported key type '{}'", type ? type : "unknown");
}

common::Result<std::string> CreateCertificateRequest(const PKIXName& subject,
                                                     const std::vector<std::string>& extraNames,
                                                     EVP_PKEY& key, const SignatureAlgorithm& algorithm) {
  Owned<X509_REQ, freeRequest> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1)
    return common::fail("Failed to create certificate request: {}", opensslError("out of memory"));
  if (!fillSubject(X509_REQ_get_subject_name(req.get()), subject))
    return common::fail("Failed to set certificate request subject: {}", opensslError("invalid value"));
  if (X509_REQ_set_pubkey(req.get(), &key) != 1)
    return common::fail("Failed to set certificate request key: {}", opensslError("invalid key"));
  if (!extraNames.empty())
    if (auto added = addAlternativeNames(req.get(), extraNames); !added) return added.error();
  // Signing comes last because the signature covers the subject, the key and the extensions. Of
  // algorithm only the digest is used, and it must suit the key.
  if (X509_REQ_sign(req.get(), &key, algorithm.Digest) <= 0)
    return common::fail("Failed to sign certificate request: {}", opensslError("signing failed"));

  Bio out(BIO_new(BIO_s_mem()));
  char* data = nullptr;
  long length = out && PEM_write_bio_X509_REQ(out.get(), req.get()) == 1 ? BIO_get_mem_data(out.get(), &data) : 0;
  if (length <= 0) {
    ERR_clear_error();
    return common::fail("Failed to PEM encode certificate signing request data");
  }
  return std::string(data, static_cast<size_t>(length));
}

namespace {

// The PEM blocks of a text, each running from a line that begins "-----BEGIN " up to the
// next such line, so that a block OpenSSL cannot read (bad Base64, a wrong or missing END
// line) costs only itself and not the blocks after it.
std::vector<std::string_view> pemBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  std::vector<size_t> starts;
  // The marker counts at the start of a line, so the same words inside a line open no block. Text
  // before the first marker belongs to no block and is dropped.
  for (size_t at = text.find(kBegin); at != std::string_view::npos; at = text.find(kBegin, at + 1))
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == '\r') starts.push_back(at);
  std::vector<std::string_view> blocks;
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
    blocks.push_back(text.substr(starts[i], end - starts[i]));
  }
  return blocks;
}

// The certificate of one PEM block, when it is a "CERTIFICATE" block whose content is one
// whole DER certificate and nothing after it.
Certificate certificateOfBlock(std::string_view block) {
  Bio in(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* rawName = nullptr;
  char* rawHeader = nullptr;
  unsigned char* rawData = nullptr;
  long length = 0;
  if (!in || PEM_read_bio(in.get(), &rawName, &rawHeader, &rawData, &length) != 1) return Certificate{};
  // All three buffers were allocated by OpenSSL; they are given owners at once so that each return
  // below frees them.
  Owned<char, freeOpensslBytes> name(rawName), header(rawHeader);
  Owned<unsigned char, freeBytes> data(rawData);
  if (std::string_view(name.get()) != "CERTIFICATE") return Certificate{};
  const unsigned char* cursor = data.get();
  // d2i_X509 moves cursor past the bytes it has read, so cursor at data plus length means that
  // nothing follows the certificate. Because cursor is a copy, data still frees the original
  // pointer.
  Certificate cert{d2i_X509(nullptr, &cursor, length)};
  return cert && cursor == data.get() + length ? std::move(cert) : Certificate{};
}

}  // namespace

std::vector<Certificate> ParseCertificatesPEM(std::string_view pem) {
  std::vector<Certificate> out;
  for (std::string_view block : pemBlocks(pem))
    if (Certificate cert = certificateOfBlock(block)) out.push_back(std::move(cert));
  // Skipped blocks leave errors in the queue, which would otherwise appear in a later opensslError
  // text.
  ERR_clear_error();
  return out;
}

}  // namespace pki
