/*
 * Keeps the simulated platform's instances and decides which one a request reaches, by balancer
 * cookie or by turns. Connections are tracked as weak pointers under their ids, so the platform
 * finds them without keeping them alive, and removing or restarting an instance first drops those
 * carrying its app id. Acknowledgements pair a waiter with a later reply through a shared entry
 * whose timer is cancelled when the reply arrives. Bounded record lists are combined with the
 * instances, their connections and the revoked serials into one JSON state.
 */
#include "platform.hpp"

#include <algorithm>

#include "control_connection.hpp"

namespace sim {
namespace {

// Applies to each record list separately.
constexpr size_t kRecordLimit = 200;

std::string cookieValueFor(const std::string& appId) { return "sim-" + appId; }

// The value of cookie `name` in a Cookie header ("a=1; b=2"), if present.
std::optional<std::string> cookieValue(const std::string& header, const std::string& name) {
  // For "a=1; b=2" and name b, the first pass reads "a=1" and moves to position 4; the second
  // trims " b=2" to "b=2" and returns "2".
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string_view pair(header.data() + pos, end - pos);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    // Splits at the first '=', so a value may itself contain '='. A piece without '=' is skipped.
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Platform::Platform(boost::asio::io_context& io, Options options, Authority authority, KeyPtr decoyKey,
                   CertPtr decoyCa)
    : io_(io),
      options_(std::move(options)),
      authority_(std::move(authority)),
      decoyKey_(std::move(decoyKey)),
      decoyCa_(std::move(decoyCa)) {
  for (const auto& appId : options_.instances) instances_.push_back(Instance{appId, cookieValueFor(appId), {}, {}});
}

std::string Platform::httpsBase() const { return fmt::format("https://127.0.0.1:{}", ports_.https); }
std::string Platform::httpBase() const { return fmt::format("http://127.0.0.1:{}", ports_.http); }

// The pointer refers into the vector, so adding or removing an instance can invalidate it.
Instance* Platform::findInstance(const std::string& appId) {
  auto it = std::find_if(instances_.begin(), instances_.end(), [&](const Instance& i) { return i.appId == appId; });
  return it == instances_.end() ? nullptr : &*it;
}

Instance& Platform::pick(const std::string& target, const std::string& cookieHeader, std::string& setCookie) {
  setCookie.clear();
  if (!options_.lbCookie.empty()) {
    // A cookie that matches no current instance, such as one left from a removed instance, falls
    // through to the rotation and is replaced by a new one.
    if (auto value = cookieValue(cookieHeader, options_.lbCookie)) {
      for (auto& instance : instances_)
        if (!instance.cookieValue.empty() && instance.cookieValue == *value) return instance;
    }
  }
  const size_t start = target.starts_with('/') ? 1 : 0;
  // For "/rdp-proxy/x?y" the start is 1 and the next separator is at 10, giving "rdp-proxy".
  // Without a separator the count is huge and substr stops at the end of the target.
  const std::string service = target.substr(start, target.find_first_of("/?", start) - start);
  // A service seen for the first time starts at 0, so with two instances its turns go 0, 1, 0. The
  // modulo needs at least one instance.
  Instance& chosen = instances_[nextPick_[service]++ % instances_.size()];
  if (!options_.lbCookie.empty() && !chosen.cookieValue.empty()) setCookie = fmt::format("{}={}; Path=/", options_.lbCookie, chosen.cookieValue);
  return chosen;
}

common::Result<void> Platform::addInstance(const std::string& appId) {
  if (appId.empty() || findInstance(appId)) return common::fail("instance '{}' exists or is unnamed", appId);
  instances_.push_back(Instance{appId, cookieValueFor(appId), {}, {}});
  return {};
}

common::Result<void> Platform::removeInstance(const std::string& appId) {
  if (!findInstance(appId)) return common::fail("no instance '{}'", appId);
  // pick() divides by the number of instances, so the list must not become empty.
  if (instances_.size() == 1) return common::fail("the last instance cannot be removed");
  // allConnections() returns a separate list of owning pointers, so the loop stays valid even if
  // dropping a connection leads to detach().
  for (auto& connection : allConnections())
    if (connection->info().appId == appId) connection->drop();
  std::erase_if(instances_, [&](const Instance& i) { return i.appId == appId; });
  return {};
}

common::Result<void> Platform::restartInstance(const std::string& appId, const std::string& newAppId,
                                               bool clearSessions) {
  Instance* instance = findInstance(appId);
  if (!instance) return common::fail("no instance '{}'", appId);
  // Checked before anything is dropped, so a refused restart changes nothing. Passing the current
  // id as the new one is allowed.
  if (!newAppId.empty() && newAppId != appId && findInstance(newAppId))
    return common::fail("instance '{}' exists", newAppId);
  // Must come before the rename, because connections are matched by the old app id.
  for (auto& connection : allConnections())
    if (connection->info().appId == appId) connection->drop();
  if (!newAppId.empty()) instance->appId = newAppId;  // the balancer cookie stays: same backend
  if (clearSessions) instance->sessions.clear();
  return {};
}

void Platform::attach(const std::shared_ptr<ControlConnection>& connection) {
  connections_[connection->info().id] = connection;
}

void Platform::detach(int id) { connections_.erase(id); }

std::vector<std::shared_ptr<ControlConnection>> Platform::allConnections() const {
  std::vector<std::shared_ptr<ControlConnection>> all;
  // Connections that have already been destroyed fail to lock and are skipped; their entries stay
  // until detach().
  for (const auto& [id, weak] : connections_)
    if (auto connection = weak.lock()) all.push_back(connection);
  return all;
}

std::vector<std::shared_ptr<ControlConnection>> Platform::connectionsOf(const std::string& appId,
                                                                        const std::string& endpoint) const {
  std::vector<std::shared_ptr<ControlConnection>> matching;
  // The map is ordered by id and nextConnectionId() counts upwards, so walking it backwards gives
  // the newest first.
  for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
    auto connection = it->second.lock();
    if (!connection || !connection->registered() || connection->info().appId != appId) continue;
    if (!endpoint.empty() && connection->info().endpoint != endpoint) continue;
    matching.push_back(connection);
  }
  return matching;
}

// Register the id before sending the request, because ack() ignores ids it does not know. The
// caller shares the entry and can wait on its timer; reusing an id replaces the earlier entry.
std::shared_ptr<PendingAck> Platform::expectAck(const std::string& id) {
  auto pending = std::make_shared<PendingAck>(io_);
  acks_[id] = pending;
  return pending;
}

void Platform::ack(const std::string& id, const std::string& status) {
  auto it = acks_.find(id);
  // A late or repeated reply finds no entry and has no effect.
  if (it == acks_.end()) return;
  // The status is set before the cancel so that the woken waiter finds it; a status still empty
  // after the wait means no reply came. The waiter's shared pointer keeps the entry alive after
  // the erase.
  it->second->status = status;
  it->second->timer.cancel();
  acks_.erase(it);
}

void Platform::record(const char* list, boost::json::object entry) {
  auto& records = records_[list];
  records.push_back(std::move(entry));
  // Adding the 201st entry removes the oldest, leaving 200.
  if (records.size() > kRecordLimit) records.pop_front();
}

boost::json::object Platform::state() const {
  boost::json::array instances;
  for (const auto& instance : instances_) {
    boost::json::object sessions;
    for (const auto& [endpoint, known] : instance.sessions) {
      boost::json::array ids;
      // Lists the session ids alone; the services announced for them are left out.
      for (const auto& [id, services] : known) ids.push_back(boost::json::string(id));
      sessions[endpoint] = std::move(ids);
    }
    boost::json::array connections;
    for (const auto& connection : allConnections())
      if (connection->info().appId == instance.appId) connections.push_back(connection->describe());
    instances.push_back(boost::json::object{{"app_id", instance.appId},
                                            {"cookie", instance.cookieValue},
                                            {"sessions", std::move(sessions)},
                                            {"connections", std::move(connections)}});
  }
  boost::json::array revoked;
  for (const auto& serial : authority_.revoked()) revoked.push_back(boost::json::string(serial));
  boost::json::object state{{"instances", std::move(instances)}, {"revoked", std::move(revoked)}};
  // A list without records still appears, as an empty array. A list recorded under a name not
  // given here is stored but does not show up in the state.
  for (const char* list : {"registrations", "replies", "resolves", "cookies", "requests", "unexpected",
                           "disconnections", "issued"}) {
    boost::json::array entries;
    if (auto it = records_.find(list); it != records_.end())
      for (const auto& entry : it->second) entries.push_back(entry);
    state[list] = std::move(entries);
  }
  return state;
}

}  // namespace sim
