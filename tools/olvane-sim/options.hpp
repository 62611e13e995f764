#pragma once
// Start-up options of the simulator: where it keeps its files, which identities it
// accepts, which certificate it presents and which instances run behind the balancer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace sim {

// What the TLS server certificate is made for.
enum class ServerIdentity {
  loopback,   // SANs 127.0.0.1, ::1 and localhost, signed by the test CA
  otherName,  // only `serverName`, signed by the test CA (host name verification fails)
  untrusted,  // loopback SANs, signed by a second CA nobody trusts
};

// Who signs the TLS server certificate (of a loopback or other-name identity).
enum class ServerIssuer {
  ca,            // the test CA itself
  intermediate,  // an issuing CA below the test CA; the server sends it with its certificate
};

struct Options {
  std::filesystem::path stateDir;
  std::filesystem::path caDir;  // empty: generate a CA
  std::string caId = "1";       // the CA's id in the CA list and in the fallback CRL path
  std::string clientId = "sim-client";
  std::string clientSecret = "sim-secret";
  ServerIdentity identity = ServerIdentity::loopback;
  std::string serverName = "wrong.example";
  ServerIssuer issuer = ServerIssuer::ca;
  std::vector<std::string> endpoints = {"/rdp-proxy", "/rdp-mitm"};
  std::vector<std::string> instances = {"app-1"};
  std::string lbCookie;  // empty: no cookie pinning
  std::string bindAddress = "127.0.0.1";
  std::uint16_t adminPort = 0, controlPort = 0, httpsPort = 0, httpPort = 0;
};

// Parses "--name value" switches (see the usage text).
common::Result<Options> ParseOptions(const std::vector<std::string>& args);
extern const char* const kUsage;

}  // namespace sim
