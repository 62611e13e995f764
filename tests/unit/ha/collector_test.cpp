// The rules of one resolution on answers the simulator never gives: several cookies in
// one answer, and a conflict that outlives the instances it removed.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ha/instance_collector.hpp"

namespace ha {
namespace {

struct StatusAnswer {
  std::string appId;
  std::vector<https::Cookie> cookies;
};

TEST(InstanceCollector, AnswersInOrder) {
  struct Case {
    const char* name;
    std::vector<StatusAnswer> answers;
    Instances expected;
  };
  const std::vector<Case> cases = {
      {"the first known cookie of an answer pins it",
       {{"a", {{"other", "1"}, {"LB", "k1"}, {"LB2", "k2"}}}},
       {{"a", https::Cookie{"LB", "k1"}}}},
      {"a conflicting cookie keeps conflicting, also for the first instance",
       {{"a", {{"LB", "k"}}}, {"b", {{"LB", "k"}}}, {"a", {{"LB", "k"}}}, {"c", {{"LB", "k3"}}}},
       {{"c", https::Cookie{"LB", "k3"}}}},
      {"an instance without cookie is usable while it is alone",
       {{"a", {{"LB", "k"}}}, {"b", {{"LB", "k"}}}, {"c", {}}, {"c", {}}},
       {{"c", std::nullopt}}},
  };
  const std::set<std::string> known = {"LB", "LB2"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstanceCollector collector(known);
    for (const auto& answer : c.answers) ASSERT_TRUE(collector.Add(answer.appId, answer.cookies).ok());
    EXPECT_EQ(collector.Result(), c.expected);
  }
}

TEST(InstanceCollector, UnpinnedInstanceBesideOthersFailsTheResolution) {
  InstanceCollector collector({"LB"});
  ASSERT_TRUE(collector.Add("a", {{"LB", "k"}}).ok());
  auto added = collector.Add("b", {{"other", "1"}});
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error().message, "Resolve found conflicting HA instances");
}

}  // namespace
}  // namespace ha
