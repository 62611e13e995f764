#pragma once
// The HA instance resolver: asks a service's status endpoint repeatedly, each time on a
// fresh connection so that the load balancer places it anew, and collects per instance
// (the application id the status document reports) the load-balancer cookie that pins a
// client to it. Before an instance is reconnected, VerifyHAInstance checks that its cookie
// still reaches the same instance.
//
// A resolver belongs to one supervisor, which calls it one operation at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "https/cookies.hpp"

namespace ha {


struct Params {
  std::string APIEndPoint{};             // absolute "https" or "http" URL of the status document
  std::string TrustAnchorCertificate{};  // PEM; the server certificate must chain to it
  bool TLSInsecure = false;              // no server verification at all
  // The daemon's general trust bundle (tls.trust_anchors_file): never trusted here, but one
  // that cannot be read or holds no certificate fails the resolver's creation.
  std::string TrustAnchorsFile{};
  std::vector<std::string> KnownCookies{};  // names of the balancer's pinning cookies, exact
  std::int64_t MaxInstances = 0;          // status requests per resolution
};

// Application id to the cookie that reaches that instance; none for an instance that
// answered without any known load-balancer cookie.
using Instances = std::map<std::string, std::optional<https::Cookie>>;

class HAResolver {
 public:
  virtual ~HAResolver() = default;

  virtual boost::asio::awaitable<common::Result<Instances>> ResolveHAInstances() = 0;

  // The cookie to use from now on for `appId` (the given one, or a value the instance set
  // anew). A cookie that now reaches another instance fails with the error that
  // IsMismatchingAppID recognises. Without a cookie there is nothing to check: none, at once.
  virtual boost::asio::awaitable<common::Result<std::optional<https::Cookie>>> VerifyHAInstance(
      std::string appId, std::optional<https::Cookie> cookie) = 0;
};

// "mismatching appID": the cookie led to another instance than the one it was resolved for.
const common::Error& ErrMismatchingAppID();
bool IsMismatchingAppID(const common::Error& error);

// Checks the parameters (invalid ones are logged) and builds the resolver's own HTTPS client.
common::Result<std::shared_ptr<HAResolver>> NewHAResolver(Params params);

}  // namespace ha
