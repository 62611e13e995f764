/*
 * Keeps two maps keyed by session ID, one for services and one for announcers, under a single
 * mutex. They are filled and erased independently, so a session may be in one and not the other.
 * Public changes release the mutex before telling the observer, while restore shares the storing
 * step but stays silent.
 */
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

// Assigned without the lock; an empty function would make the next change throw
// std::bad_function_call.
void CredCache::onChange(std::function<void()> observer) { changed = std::move(observer); }

std::vector<StoredSession> CredCache::storedSessions() const {
  std::vector<StoredSession> sessions;
  // Runs parallel to sessions, and its shared pointers keep each list alive if the session is
  // cleared or replaced after the lock is released.
  std::vector<Services> services;
  {
    std::unique_lock lock(credmutex);
    sessions.reserve(credCache.size());
    services.reserve(credCache.size());
    for (const auto& [sessionID, entry] : credCache) {
      StoredSession& stored = sessions.emplace_back(StoredSession{sessionID, {}, std::nullopt, entry.announced});
      services.push_back(entry.services);
      if (auto it = announcers.find(sessionID); it != announcers.end()) stored.announcer = it->second.serviceInstance;
    }
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) sessions[i].services = *services[i];
  return sessions;
}

void CredCache::restore(std::vector<StoredSession> sessions) {
  for (StoredSession& session : sessions) {
    const std::string sessionID = session.sessionID;
    storeServices(sessionID, std::move(session.services), session.announced);
    // Taken only after storeServices returns, since that locks the same non-recursive mutex.
    std::unique_lock lock(credmutex);
    if (session.announcer) announcers[sessionID] = Announcer{{}, std::move(*session.announcer)};
  }
}

void CredCache::storeServices(const std::string& sessionID, std::vector<model::WebServiceObject> services,
                              std::chrono::system_clock::time_point announced) {
  // Done before locking, so parsing and logging of bad addresses hold up no reader.
  for (auto& service : services) service.Hostname = stripUrlPath(service.Address);
  auto shared = std::make_shared<const std::vector<model::WebServiceObject>>(std::move(services));
  std::unique_lock lock(credmutex);
  credCache[sessionID] = Entry{std::move(shared), announced};
}

void CredCache::SetCredentials(const std::string& sessionID, std::vector<model::WebServiceObject> services) {
  storeServices(sessionID, std::move(services), std::chrono::system_clock::now());
  changed();
}

std::pair<std::vector<model::WebServiceObject>, bool> CredCache::GetCredentials(const std::string& sessionID) const {
  std::unique_lock lock(credmutex);
  auto it = credCache.find(sessionID);
  if (it == credCache.end()) return {{}, false};
  // The list is copied before the lock's destructor runs, so the caller owns its result.
  return {*it->second.services, true};
}

void CredCache::ClearCredentials(const std::string& sessionID) {
  std::unique_lock lock(credmutex);
  logging::Debugf("Clearing web credentials for containerSession {}", sessionID);
  // Leaves the announcer in place; an unknown ID erases nothing, yet the observer is still told.
  credCache.erase(sessionID);
  lock.unlock();
  changed();
}

void CredCache::setAnnouncer(const std::string& sessionID, Announcer announcer) {
  std::unique_lock lock(credmutex);
  announcers[sessionID] = std::move(announcer);
  // An observer that calls storedSessions would deadlock if the lock were still held.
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
  // The connection in the copy is weak and may have expired, so callers must lock it and check.
  return it->second;
}

std::size_t CredCache::sessionCount() const {
  std::lock_guard lock(credmutex);
  // A session stored with an empty list counts; one with only an announcer does not.
  return credCache.size();
}

}  // namespace control
