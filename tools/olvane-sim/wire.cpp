/*
 * Converts control messages to and from bytes, and web service records to and from JSON. The
 * framing pair mirror each other, and both JSON directions walk one table, so a row added there is
 * read and written alike. Malformed input comes back as an error result.
 */
#include "wire.hpp"

#include <array>
#include <utility>

namespace sim {

// Code 7 with payload "abc" becomes 07 00 00 00 03 61 62 63. The payload size must fit in 32 bits.
std::string EncodeFrame(std::uint8_t code, std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string frame;
  frame.reserve(5 + payload.size());
  frame.push_back(static_cast<char>(code));
  for (int shift = 24; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  frame.append(payload);
  return frame;
}

common::Result<Frame> DecodeFrame(std::string_view message) {
  if (message.size() < 5) return common::fail("Short control message ({} bytes)", message.size());
  std::uint32_t n = 0;
  // The cast stops bytes of 0x80 and above from sign-extending; 00 00 01 02 gives 258.
  for (size_t i = 1; i < 5; ++i) n = (n << 8) | static_cast<std::uint8_t>(message[i]);
  // Subtracting is safe after the size check above and avoids overflow in 5 + n. Surplus bytes are
  // dropped: 10 bytes with length 3 yield a 3-byte payload.
  if (message.size() - 5 < n) return common::fail("Truncated message");
  return Frame{static_cast<std::uint8_t>(message[0]), std::string(message.substr(5, n))};
}

namespace {

using Member = std::string model::WebServiceObject::*;
struct Name {
  Member member;
  std::string_view field;
  std::string_view json;
};
// The array size must grow with each row added.
constexpr std::array<Name, 11> kNames{{
    {&model::WebServiceObject::SessionID, "SessionID", "SessionID"},
    {&model::WebServiceObject::RandomKey, "RandomKey", "RandomKey"},
    {&model::WebServiceObject::Address, "Address", "address"},
    {&model::WebServiceObject::Hostname, "Hostname", "Hostname"},
    {&model::WebServiceObject::LoginPageURL, "LoginPageURL", "login_page_url"},
    {&model::WebServiceObject::Username, "Username", "username"},
    {&model::WebServiceObject::Password, "Password", "password"},
    {&model::WebServiceObject::UsernameFieldName, "UsernameFieldName", "username_field_name"},
    {&model::WebServiceObject::PasswordFieldName, "PasswordFieldName", "password_field_name"},
    {&model::WebServiceObject::LoginRequestUrl, "LoginRequestUrl", "login_request_url"},
    {&model::WebServiceObject::LoginRequestPasswordProperty, "LoginRequestPasswordProperty",
     "login_request_password_property"},
}};

}  // namespace

// Absent fields stay empty and unknown keys are ignored. If both spellings occur the field name
// wins, and a JSON null is an error.
common::Result<model::WebServiceObject> WebServiceFromJson(const boost::json::value& value) {
  const auto* object = value.if_object();
  if (!object) return common::fail("web service is not a JSON object");
  model::WebServiceObject service;
  for (const auto& name : kNames) {
    const boost::json::value* v = object->if_contains(name.field);
    if (!v) v = object->if_contains(name.json);
    if (!v) continue;
    if (!v->is_string()) return common::fail("web service field '{}' is not a string", name.field);
    service.*name.member = std::string(v->get_string());
  }
  return service;
}

// Writes every row under its field name, empty values included, so WebServiceFromJson can read the
// result back.
boost::json::object WebServiceToJson(const model::WebServiceObject& service) {
  boost::json::object object;
  for (const auto& name : kNames) object[name.field] = service.*name.member;
  return object;
}

}  // namespace sim
