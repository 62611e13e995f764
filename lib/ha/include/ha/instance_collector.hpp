#pragma once
// The bookkeeping of one resolution: which instance answered with which load-balancer
// cookie. A cookie that reaches two different instances cannot pin either of them, so
// both are left out; an instance without any known cookie is only usable while it is the
// only one.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "ha/resolver.hpp"

namespace ha {

inline constexpr const char* kConflictingInstances = "Resolve found conflicting HA instances";

class InstanceCollector {
 public:
  explicit InstanceCollector(std::set<std::string> knownLBCookies) : known_(std::move(knownLBCookies)) {}

  // One status answer: the instance's application id and the cookies its answer set, in
  // header order. Fails (and logs) when an instance without known cookie appears beside
  // others.
  common::Result<void> Add(const std::string& appId, const std::vector<https::Cookie>& cookies);

  const Instances& Result() const { return result_; }

 private:
  const std::set<std::string> known_;
  Instances result_;
  std::map<std::string, std::string> appIdByCookie_;  // "name=value" -> first instance seen with it
};

}  // namespace ha
