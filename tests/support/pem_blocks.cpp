/*
 * Decodes a PEM certificate to DER, appends bytes after its end and wraps the result in PEM again.
 */
#include "support/pem_blocks.hpp"

#include <memory>

#include <openssl/pem.h>
#include <openssl/x509.h>

namespace support {

std::string certificateWithTrailingBytes(std::string_view pem, std::string_view extra) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) return {};
  unsigned char* rawDer = nullptr;
  const int length = i2d_X509(cert.get(), &rawDer);
  // i2d_X509 allocates the buffer because rawDer is null; owning it before the length check frees
  // it on each return path.
  std::unique_ptr<unsigned char, void (*)(void*)> der(rawDer, [](void* bytes) { OPENSSL_free(bytes); });
  if (length <= 0) return {};
  std::string content(reinterpret_cast<const char*>(der.get()), static_cast<size_t>(length));
  content.append(extra);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
  // PEM_write_bio only base64-encodes the bytes and never parses them, so the extra ones survive.
  if (PEM_write_bio(out.get(), "CERTIFICATE", "", reinterpret_cast<const unsigned char*>(content.data()),
                    static_cast<long>(content.size())) <= 0)
    return {};
  char* data = nullptr;
  const long written = BIO_get_mem_data(out.get(), &data);
  // data points into memory that `out` owns, hence the copy.
  return std::string(data, static_cast<size_t>(written));
}

}  // namespace support
