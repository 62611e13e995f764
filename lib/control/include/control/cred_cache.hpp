#pragma once
// The daemon's session credential cache: per container session, the web services the
// platform announced and the control connection that announced them. Control clients write
// it, the request evaluation reads it; every operation holds credmutex exclusively.

#include <chrono>
#include <functional>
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

// One session as it can outlive the process: its services, the service instance that
// announced it (nullopt when none is recorded), without the connection itself, and when it
// was announced (the epoch when that is not known).
struct StoredSession {
  std::string sessionID;
  std::vector<model::WebServiceObject> services;
  std::optional<ServiceInstance> announcer;
  std::chrono::system_clock::time_point announced{};

  bool operator==(const StoredSession&) const = default;
};

class CredCache {
 public:
  // Told after every change, on the thread that made it, with no lock held. Set before the
  // cache is shared; it must return at once (it runs on the control clients' threads).
  void onChange(std::function<void()> observer);

  // Every session with services stored. The lock is held only to copy each session's id,
  // announcer and a reference to its services (shared, never changed once stored); the
  // services themselves are copied after it is released, so that a snapshot of many
  // sessions does not hold up the requests being answered.
  std::vector<StoredSession> storedSessions() const;
  // Adds sessions kept from an earlier run, before any connection is up: each one's
  // announcer has no connection, so its passwords are asked over whichever connection
  // reaches the same service instance. Does not tell the observer.
  void restore(std::vector<StoredSession> sessions);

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
  void storeServices(const std::string& sessionID, std::vector<model::WebServiceObject> services,
                     std::chrono::system_clock::time_point announced);

  // Exclusive for lookups too: the cache is small and its critical sections short.
  mutable std::shared_mutex credmutex;
  using Services = std::shared_ptr<const std::vector<model::WebServiceObject>>;
  struct Entry {
    Services services;  // replaced whole, never changed in place
    std::chrono::system_clock::time_point announced;
  };
  std::unordered_map<std::string, Entry> credCache;
  std::unordered_map<std::string, Announcer> announcers;
  std::function<void()> changed = [] {};
};

// What an unparsable Address leaves as Hostname. Hostname serves as a URL prefix, so it
// must never be empty; a leading blank cannot begin any request URI.
inline constexpr std::string_view kUnparsableHostname = " (unparsable address)";

// "scheme://host" of an address: scheme lower-cased, host without port or IPv6 brackets,
// letter case of the host kept. Logs and yields kUnparsableHostname if it does not parse.
std::string stripUrlPath(std::string_view address);

}  // namespace control
