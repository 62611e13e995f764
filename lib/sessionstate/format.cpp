/*
 * Turns the cache's stored sessions into JSON text and back. Encoding goes down from the list to
 * each session and its web services; decoding parses the whole text first and then takes the same
 * path, each level putting its index before the error from the level below, as in "sessions[2]:
 * web_services[0]: Address is not a string". One table of names and member pointers serves both
 * directions, so the two cannot disagree on a web service's fields. Decoding is all or nothing:
 * the first bad entry fails the whole text. The functions share no mutable state.
 */
#include "sessionstate/format.hpp"

#include <array>
#include <chrono>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace sessionstate {
namespace json = boost::json;

namespace {

using Field = std::string model::WebServiceObject::*;
// One row of the table: the JSON member name and a pointer to the field it stands for. A new row
// takes effect in encodeService and decodeService alike; the array's size must grow with it.
struct NamedField {
  const char* name;
  Field field;
};

// What is kept of a web service: everything the platform announced but the password.
constexpr std::array<NamedField, 9> kKeptFields{{
    {"SessionID", &model::WebServiceObject::SessionID},
    {"RandomKey", &model::WebServiceObject::RandomKey},
    {"Address", &model::WebServiceObject::Address},
    {"LoginPageURL", &model::WebServiceObject::LoginPageURL},
    {"Username", &model::WebServiceObject::Username},
    {"UsernameFieldName", &model::WebServiceObject::UsernameFieldName},
    {"PasswordFieldName", &model::WebServiceObject::PasswordFieldName},
    {"LoginRequestUrl", &model::WebServiceObject::LoginRequestUrl},
    {"LoginRequestPasswordProperty", &model::WebServiceObject::LoginRequestPasswordProperty},
}};

json::object encodeService(const model::WebServiceObject& service) {
  json::object out;
  for (const NamedField& kept : kKeptFields) out[kept.name] = service.*kept.field;
  return out;
}

json::object encodeSession(const control::StoredSession& session) {
  json::object out;
  out["session"] = session.sessionID;
  if (session.announcer) {
    out["service"] = session.announcer->service;
    out["instance"] = session.announcer->instance;
  }
  // The epoch stands for "not known" and is left out, because decodeSession refuses an "announced"
  // of zero and the whole file would then fail to read. Fractions of a second are dropped.
  if (session.announced != std::chrono::system_clock::time_point{})
    out["announced"] =
        std::chrono::duration_cast<std::chrono::seconds>(session.announced.time_since_epoch()).count();
  json::array services;
  for (const auto& service : session.services) services.push_back(encodeService(service));
  out["web_services"] = std::move(services);
  return out;
}

// A string member, or nullptr when it is absent or not a string.
const json::string* stringMember(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value ? value->if_string() : nullptr;
}

// Reads one web service by walking the table, so members it does not list, a password among them,
// are passed over without an error.
common::Result<model::WebServiceObject> decodeService(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object) return common::fail("not an object");
  model::WebServiceObject service;
  for (const NamedField& kept : kKeptFields) {
    const json::value* member = object->if_contains(kept.name);
    if (!member) continue;  // absent fields stay empty, as in an announcement
    // Absent is fine but a wrong type is not: a null or a number here fails the service, and with
    // it the file.
    if (!member->is_string()) return common::fail("{} is not a string", kept.name);
    service.*kept.field = std::string(member->get_string());
  }
  return service;
}

common::Result<control::StoredSession> decodeSession(const json::value& value) {
  const json::object* object = value.if_object();
  if (!object) return common::fail("not an object");
  // A missing id, one that is not a string and an empty one all end in the same error.
  const json::string* id = stringMember(*object, "session");
  if (!id || id->empty()) return common::fail("no session id");
  control::StoredSession session{std::string(*id), {}, std::nullopt, {}};
  // Files written before announcement times were recorded have none: left at the epoch.
  if (const json::value* announced = object->if_contains("announced")) {
    // A fraction such as 1.5 parses as a double and is refused here. Zero is refused too, since it
    // would read back as "not known".
    if (!announced->is_int64() || announced->get_int64() <= 0) return common::fail("announced is not a positive integer");
    session.announced = std::chrono::system_clock::time_point(std::chrono::seconds(announced->get_int64()));
  }
  const json::string* service = stringMember(*object, "service");
  const json::string* instance = stringMember(*object, "instance");
  // An announcer needs both halves. With one missing the session still loads, without an
  // announcer, and selectRestored then keeps it whatever services are enabled.
  if (service && instance) session.announcer = control::ServiceInstance{std::string(*service), std::string(*instance)};
  const json::value* services = object->if_contains("web_services");
  // Required even when there is nothing in it: encodeSession writes an empty list for a session
  // with no web services.
  if (!services || !services->is_array()) return common::fail("no web_services list");
  for (std::size_t i = 0; i < services->get_array().size(); ++i) {
    auto decoded = decodeService(services->get_array()[i]);
    if (!decoded) return common::fail("web_services[{}]: {}", i, decoded.error());
    session.services.push_back(std::move(*decoded));
  }
  return session;
}

}  // namespace

// Written one session at a time: a document tree of every session would cost several times
// the text's size at each write, memory the allocator then keeps.
std::string encode(const std::vector<control::StoredSession>& sessions) {
  json::object head;
  head["format"] = kFormatName;
  head["version"] = kFormatVersion;
  // Must be the last member added: the object keeps insertion order, and the two pop_back calls
  // below count on the text ending in "]}".
  head["sessions"] = json::array();
  std::string text = json::serialize(head);  // {"format":...,"version":1,"sessions":[]}
  text.pop_back();                            // the object's "}"
  text.pop_back();                            // the list's "]"
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (i > 0) text += ',';
    // The session's tree is a temporary, freed before the next one is built. Two sessions A and B
    // give [A,B], the comma coming before each one but the first.
    text += json::serialize(encodeSession(sessions[i]));
  }
  text += "]}\n";
  return text;
}

common::Result<std::vector<control::StoredSession>> decode(std::string_view text) {
  boost::system::error_code ec;
  // With an error code, bad syntax is reported through ec instead of an exception. The newline
  // that encode puts at the end is accepted as white space.
  const json::value document = json::parse(text, ec);
  if (ec) return common::fail("not JSON: {}", ec.message());
  const json::object* object = document.if_object();
  if (!object) return common::fail("not a JSON object");
  const json::string* format = stringMember(*object, "format");
  if (!format || *format != kFormatName) return common::fail("not a session state file");
  const json::value* version = object->if_contains("version");
  if (!version || !version->is_int64()) return common::fail("no version");
  // Checked before the sessions are looked at, so a file of another version is reported as such
  // and not by whatever differs in its layout.
  if (version->get_int64() != kFormatVersion)
    return common::fail("version {}, expected {}", version->get_int64(), kFormatVersion);
  const json::value* list = object->if_contains("sessions");
  if (!list || !list->is_array()) return common::fail("no sessions list");
  std::vector<control::StoredSession> sessions;
  for (std::size_t i = 0; i < list->get_array().size(); ++i) {
    auto decoded = decodeSession(list->get_array()[i]);
    if (!decoded) return common::fail("sessions[{}]: {}", i, decoded.error());
    sessions.push_back(std::move(*decoded));
  }
  return sessions;
}

}  // namespace sessionstate
