#pragma once
// The daemon's session credential cache: per container session, the web services the
// platform announced and the service instance that announced them. Control clients write
// it, the request evaluation reads it; every operation holds credmutex exclusively.

#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/web_service_object.hpp"

namespace control {

class CredCache {
 public:
  // Stores the list under the session, replacing any earlier one; each entry's Hostname is
  // recomputed from its Address, whatever the platform sent.
  void SetCredentials(const std::string& sessionID, std::vector<model::WebServiceObject> services);
  // The stored list and true, or an empty list and false.
  std::pair<std::vector<model::WebServiceObject>, bool> GetCredentials(const std::string& sessionID) const;
  void ClearCredentials(const std::string& sessionID);

  // Records which service instance announced the session, replacing any earlier one.
  void AddSession(const std::string& serviceID, const std::string& sessionID);
  void RemoveSession(const std::string& sessionID);
  // The announcing instance's service identifier, or empty text.
  std::string GetServiceID(const std::string& sessionID) const;
  // How many sessions have services stored.
  std::size_t sessionCount() const;

 private:
  // Exclusive for lookups too: the cache is small and its critical sections short.
  mutable std::shared_mutex credmutex;
  std::unordered_map<std::string, std::vector<model::WebServiceObject>> credCache;
  std::unordered_map<std::string, std::string> serviceCache;
};

// What an unparsable Address leaves as Hostname. Hostname serves as a URL prefix, so it
// must never be empty; a leading blank cannot begin any request URI.
inline constexpr std::string_view kUnparsableHostname = " (unparsable address)";

// "scheme://host" of an address: scheme lower-cased, host without port or IPv6 brackets,
// letter case of the host kept. Logs and yields kUnparsableHostname if it does not parse.
std::string stripUrlPath(std::string_view address);

}  // namespace control
