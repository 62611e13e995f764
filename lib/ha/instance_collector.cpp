/*
 * Sorts status answers into instances that a cookie can pin and those it cannot. Add takes one
 * answer at a time and keeps two records: the result, and the first owner of each cookie text,
 * which stays known even after that owner has left the result.
 */
#include "ha/instance_collector.hpp"

#include "logging/logging.hpp"

namespace ha {

common::Result<void> InstanceCollector::Add(const std::string& appId, const std::vector<https::Cookie>& cookies) {
  if (result_.contains(appId)) {
    logging::Debugf("AppID '{}' is already resolved", appId);
    return {};
  }
  logging::Debugf("Got appID: '{}'", appId);

  for (const auto& received : cookies) {
    https::Cookie cookie{received.Name, received.Value};
    const std::string text = https::cookieText(cookie);
    if (!known_.contains(cookie.Name)) {
      logging::Debugf("Unknown cookie '{}', ignoring", text);
      continue;
    }
    logging::Debugf("Known LB cookie: {}", cookie.Name);
    // If A and then B answer with lb=1, A is removed and B is not entered.
    if (auto earlier = appIdByCookie_.find(text); earlier != appIdByCookie_.end()) {
      // The entry stays, so every later answer with this cookie conflicts as well.
      result_.erase(earlier->second);
      logging::Debugf("LB cookie for appID '{}' conflicts with appID '{}' cookie '{}'", appId, earlier->second, text);
    } else {
      appIdByCookie_.emplace(text, appId);
      result_[appId] = std::move(cookie);
      logging::Debugf("Resolved appID '{}' cookie '{}'", appId, text);
    }
    // The first known cookie settles the answer; later ones in the same answer are not looked at.
    return {};
  }

  if (!result_.empty()) {
    logging::Errorf("{}", kConflictingInstances);
    return common::fail("{}", kConflictingInstances);
  }
  result_[appId] = std::nullopt;
  return {};
}

}  // namespace ha
