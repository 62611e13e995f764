#include "https/tls_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "logging/logging.hpp"
#include "pki/asymmetric_rsa.hpp"

namespace https {
namespace {

namespace ssl = boost::asio::ssl;

// Preferred key exchange groups, strongest first.
constexpr const char* kCurvePreference = "P-521:X25519:P-384:P-256";

common::Result<std::shared_ptr<ssl::context>> baseContext(bool insecure) {
  try {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set1_groups_list(native, kCurvePreference) != 1)
      return common::fail("Failed to set TLS parameters: {}", pki::opensslError("unsupported"));
    // Decrypted records are wiped once the reader has taken them: a control connection's
    // records carry passwords, which must not stay behind in OpenSSL's buffers.
    SSL_CTX_set_options(native, SSL_OP_CLEANSE_PLAINTEXT);
    context->set_verify_mode(insecure ? ssl::verify_none : ssl::verify_peer);
    return context;
  } catch (const boost::system::system_error& e) {
    return common::fail("Failed to create TLS context: {}", e.what());
  }
}

common::Result<std::string> readFile(std::string_view path) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) return common::fail("open {}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return common::fail("read {}: {}", path, std::strerror(errno));
  return text.str();
}

// Replaces the context's trust store by one holding exactly `roots`. Each of them is an
// anchor in its own right, also an intermediate CA: a chain that reaches any of them is
// complete, whoever issued that certificate. The host name is still checked by the
// connection.
common::Result<void> useRoots(ssl::context& context, const std::vector<pki::Certificate>& roots) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return common::fail("Failed to create trust store");
  for (const auto& root : roots) X509_STORE_add_cert(store, root.get());
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(context.native_handle(), store);  // takes ownership
  return {};
}

}  // namespace

common::Result<TLSConfig> makeTLSConfig(std::string_view bundleFile, bool insecure) {
  logging::Debugf("TLS: insecure={} bundle={}", insecure, bundleFile);
  auto context = baseContext(insecure);
  if (!context) return context.error();
  boost::system::error_code ec;
  (*context)->set_default_verify_paths(ec);
  if (ec) return common::fail("Failed to load system trust store: {}", ec.message());

  if (!bundleFile.empty()) {
    auto pem = readFile(bundleFile);
    if (!pem) return pem.error();
    auto roots = pki::ParseCertificatesPEM(*pem);
    if (roots.empty()) return common::fail("Failed to parse cert.");
    if (auto used = useRoots(**context, roots); !used) return used.error();
  }
  return TLSConfig{std::move(*context), insecure};
}

common::Result<TLSConfig> TLSConfigWithRoots(const std::vector<pki::Certificate>& roots, bool insecure) {
  auto context = baseContext(insecure);
  if (!context) return context.error();
  if (auto used = useRoots(**context, roots); !used) return used.error();
  return TLSConfig{std::move(*context), insecure};
}

}  // namespace https
