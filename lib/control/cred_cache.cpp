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

void CredCache::SetCredentials(const std::string& sessionID, std::vector<model::WebServiceObject> services) {
  std::unique_lock lock(credmutex);
  for (auto& service : services) service.Hostname = stripUrlPath(service.Address);
  credCache[sessionID] = std::move(services);
}

std::pair<std::vector<model::WebServiceObject>, bool> CredCache::GetCredentials(const std::string& sessionID) const {
  std::unique_lock lock(credmutex);
  auto it = credCache.find(sessionID);
  if (it == credCache.end()) return {{}, false};
  return {it->second, true};
}

void CredCache::ClearCredentials(const std::string& sessionID) {
  std::unique_lock lock(credmutex);
  logging::Debugf("Clearing web credentials for containerSession {}", sessionID);
  credCache.erase(sessionID);
}

void CredCache::setAnnouncer(const std::string& sessionID, Announcer announcer) {
  std::unique_lock lock(credmutex);
  announcers[sessionID] = std::move(announcer);
}

void CredCache::forgetAnnouncer(const std::string& sessionID) {
  std::unique_lock lock(credmutex);
  announcers.erase(sessionID);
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
