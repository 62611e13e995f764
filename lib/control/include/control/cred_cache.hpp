#pragma once
// The daemon's session credential cache: per container session, the web services the
// platform announced and the control connection that announced them. Control clients write
// it, the request evaluation reads it; every operation holds credmutex exclusively.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "control/session_resolver.hpp"
#include "model/web_service_object.hpp"

namespace control {

// The control connection that announced a session: only its peer knows the session, so its
// password is asked there. The record does not keep the connection alive; once it has
// ended, the service instance says which connection may stand in for it.
struct Announcer {
  std::weak_ptr<SessionResolver> connection;
  ServiceInstance serviceInstance;
};

class CredCache {
 public:
  // Stores the list under the session, replacing any earlier one; each entry's Hostname is
  // recomputed from its Address, whatever the platform sent.
  void SetCredentials(const std::string& sessionID, std::vector<model::WebServiceObject> services);
  // The stored list and true, or an empty list and false.
  std::pair<std::vector<model::WebServiceObject>, bool> GetCredentials(const std::string& sessionID) const;
  void ClearCredentials(const std::string& sessionID);

  // Records which connection announced the session, replacing any earlier one.
  void setAnnouncer(const std::string& sessionID, Announcer announcer);
  void forgetAnnouncer(const std::string& sessionID);
  // The session's announcer, or nullopt when none is recorded.
  std::optional<Announcer> announcer(const std::string& sessionID) const;
  // How many sessions have services stored.
  std::size_t sessionCount() const;

 private:
  // Exclusive for lookups too: the cache is small and its critical sections short.
  mutable std::shared_mutex credmutex;
  std::unordered_map<std::string, std::vector<model::WebServiceObject>> credCache;
  std::unordered_map<std::string, Announcer> announcers;
};

// What an unparsable Address leaves as Hostname. Hostname serves as a URL prefix, so it
// must never be empty; a leading blank cannot begin any request URI.
inline constexpr std::string_view kUnparsableHostname = " (unparsable address)";

// "scheme://host" of an address: scheme lower-cased, host without port or IPv6 brackets,
// letter case of the host kept. Logs and yields kUnparsableHostname if it does not parse.
std::string stripUrlPath(std::string_view address);

}  // namespace control
