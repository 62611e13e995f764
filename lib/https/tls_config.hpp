#pragma once
// TLS client settings: trusted roots, protocol floor, curve preference and whether the
// server's certificate is verified at all.

#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "common/result.hpp"
#include "secsh/x509.hpp"

namespace https {

struct TLSConfig {
  std::shared_ptr<boost::asio::ssl::context> Context{};
  // Server verification is off: no chain check and no host name check.
  bool Insecure = false;
};

// The daemon's standard settings from tls.trust_anchors_file and tls.insecure.
common::Result<TLSConfig> GetTLSConfig();

// The same from explicit values: a non-empty bundle file replaces the system trust store.
common::Result<TLSConfig> makeTLSConfig(std::string_view bundleFile, bool insecure);

// Settings that trust exactly the given roots (none: nothing verifies).
common::Result<TLSConfig> TLSConfigWithRoots(const std::vector<secsh::Certificate>& roots, bool insecure);

}  // namespace https
