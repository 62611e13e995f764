#pragma once
// TLS client settings: trusted roots, protocol floor, curve preference and whether the
// server's certificate is verified at all. Every context wipes decrypted records once they
// are read (SSL_OP_CLEANSE_PLAINTEXT).

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/result.hpp"
#include "pki/x509.hpp"

namespace https {

struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> Context{};
  // Server verification is off: no chain check and no host name check.
  bool Insecure = false;
};

// The system trust store, replaced by the bundle file's certificates when one is named;
// server verification off when `insecure`.
common::Result<TLSConfig> makeTLSConfig(std::string_view bundleFile, bool insecure);

// Settings that trust exactly the given roots (none: nothing verifies).
common::Result<TLSConfig> TLSConfigWithRoots(const std::vector<pki::Certificate>& roots, bool insecure);

}  // namespace https
