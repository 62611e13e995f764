#include "control/cred_cache.hpp"

#include "logging/logging.hpp"
#include "weburl/scheme_host.hpp"

namespace control {

std::string stripUrlPath(std::string_view address) {
  auto hostname = weburl::schemeAndHost(address);
  if (!hostname) {
    logging::Errorf("Failed to parse url: {}", hostname.error());
    return std::string(kUnparsableHostname);
  }
  return std::move(*hostname);
}

void CredCache::onChange(std::function<void()> observer) { changed = std::move(observer); }

std::vector<StoredSession> CredCache::storedSessions() const {
  std::unique_lock lock(credmutex);
  std::vector<StoredSession> sessions;
  sessions.reserve(credCache.size());
  for (const auto& [sessionID, entry] : credCache) {
    StoredSession& stored =
        sessions.emplace_back(StoredSession{sessionID, entry.services, std::nullopt, entry.announced});
    if (auto it = announcers.find(sessionID); it != announcers.end()) stored.announcer = it->second.serviceInstance;
  }
  return sessions;
}

void CredCache::restore(std::vector<StoredSession> sessions) {
  for (StoredSession& session : sessions) {
    const std::string sessionID = session.sessionID;
    storeServices(sessionID, std::move(session.services), session.announced);
    std::unique_lock lock(credmutex);
    if (session.announcer) announcers[sessionID] = Announcer{{}, std::move(*session.announcer)};
  }
}

void CredCache::storeServices(const std::string& sessionID, std::vector<model::WebServiceObject> services,
                              std::chrono::system_clock::time_point announced) {
  for (auto& service : services) service.Hostname = stripUrlPath(service.Address);
  std::unique_lock lock(credmutex);
  credCache[sessionID] = Entry{std::move(services), announced};
}

void CredCache::SetCredentials(const std::string& sessionID, std::vector<model::WebServiceObject> services) {
  storeServices(sessionID, std::move(services), std::chrono::system_clock::now());
  changed();
}

std::pair<std::vector<model::WebServiceObject>, bool> CredCache::GetCredentials(const std::string& sessionID) const {
  std::unique_lock lock(credmutex);
  auto it = credCache.find(sessionID);
  if (it == credCache.end()) return {{}, false};
  return {it->second.services, true};
}

void CredCache::ClearCredentials(const std::string& sessionID) {
  std::unique_lock lock(credmutex);
  logging::Debugf("Clearing web credentials for containerSession {}", sessionID);
  credCache.erase(sessionID);
  lock.unlock();
  changed();
}

void CredCache::setAnnouncer(const std::string& sessionID, Announcer announcer) {
  std::unique_lock lock(credmutex);
  announcers[sessionID] = std::move(announcer);
  lock.unlock();
  changed();
}

void CredCache::forgetAnnouncer(const std::string& sessionID) {
  std::unique_lock lock(credmutex);
  announcers.erase(sessionID);
  lock.unlock();
  changed();
}

std::optional<Announcer> CredCache::announcer(const std::string& sessionID) const {
  std::unique_lock lock(credmutex);
  auto it = announcers.find(sessionID);
  if (it == announcers.end()) return std::nullopt;
  return it->second;
}

std::size_t CredCache::sessionCount() const {
  std::lock_guard lock(credmutex);
  return credCache.size();
}

}  // namespace control
