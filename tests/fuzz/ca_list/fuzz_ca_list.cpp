// The CA list decoder over arbitrary documents.
//
// Input: one byte choosing what the rest is, then
//   0: the whole response body;
//   1: the "x509_certificate" text of a one-element list (reaches Base64 directly);
//   2: the certificate's DER bytes, Base64-encoded into a one-element list (reaches the
//      certificate parser and its trailing-data check).
//
// Every CA of a decoded list, published again on its own with its certificate re-encoded,
// must decode to the same id and an identical certificate.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/json/serialize.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "enrollment/ca_list.hpp"

namespace {

namespace json = boost::json;

std::string base64(std::string_view bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string listOfOne(std::string_view id, std::string_view certificateText) {
  json::array list;
  list.emplace_back(json::object{{"id", id}, {"x509_certificate", certificateText}});
  return json::serialize(list);
}

std::string der(X509* cert) {
  unsigned char* bytes = nullptr;
  const int length = i2d_X509(cert, &bytes);
  if (length <= 0) std::abort();
  std::string out(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  OPENSSL_free(bytes);
  return out;
}

void checkRepublished(const enrollment::CAMap& cas) {
  for (const auto& [id, cert] : cas) {
    auto again = enrollment::decodeCAs(listOfOne(id, base64(der(cert.get()))));
    if (!again || again->size() != 1 || again->begin()->first != id ||
        X509_cmp(again->begin()->second.get(), cert.get()) != 0)
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const uint8_t mode = static_cast<uint8_t>(input[0]) % 3;
  input.remove_prefix(1);
  std::string body;
  if (mode == 0) body = input;
  else if (mode == 1) body = listOfOne("1", input);
  else body = listOfOne("1", base64(input));

  auto cas = enrollment::decodeCAs(body);
  if (cas) checkRepublished(*cas);
  return 0;
}
