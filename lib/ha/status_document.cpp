/*
 * Decodes the status JSON into Data. decodeStatusDocument parses the body, requires an object at
 * the top, then reads the text fields through readString and the list through readDetails. The
 * first failure ends decoding and only the error is returned, so callers do not see a partly
 * filled Data.
 */
#include "ha/status_document.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace ha {
namespace {

namespace json = boost::json;

common::Result<void> readString(const json::object& document, std::string_view key, std::string& into) {
  const json::value* value = document.if_contains(key);
  if (!value || value->is_null()) return {};
  if (!value->is_string()) return common::fail("status document: \"{}\" is not a string", key);
  into = std::string(value->get_string());
  return {};
}

common::Result<void> readDetails(const json::object& document, Data& data) {
  const json::value* value = document.if_contains("status_details");
  if (!value || value->is_null()) return {};
  const json::array* details = value->if_array();
  if (!details) return common::fail("status document: \"status_details\" is not a list");
  for (const json::value& element : *details) {
    // The entry is added before the element is examined, so a null element still takes its place:
    // [null, {"a": "x"}] yields an empty map followed by one with a single key.
    auto& entry = data.StatusDetails.emplace_back();
    if (element.is_null()) continue;
    const json::object* detail = element.if_object();
    if (!detail) return common::fail("status document: \"status_details\" holds a non-object");
    for (const auto& [key, field] : *detail) {
      if (field.is_null()) {
        // A null value keeps its key, with an empty string, instead of dropping it.
        entry.emplace(std::string(key), std::string());
        continue;
      }
      if (!field.is_string()) return common::fail("status document: \"status_details\" value \"{}\" is not a string", std::string_view(key));
      entry.emplace(std::string(key), std::string(field.get_string()));
    }
  }
  return {};
}

}  // namespace

common::Result<Data> decodeStatusDocument(std::string_view body) {
  boost::system::error_code ec;
  // With the error code argument, malformed text is reported through ec instead of an exception.
  json::value parsed = json::parse(body, ec);
  if (ec) return common::fail("status document: {}", ec.message());
  const json::object* document = parsed.if_object();
  if (!document) return common::fail("status document: not a JSON object");

  Data data;
  // Pairs each JSON key with the member it fills; the pointers refer to the local data, which
  // stays in place until the loop is done. A further text field needs only an entry here.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"version", &data.Version}, {"status", &data.Status}, {"status_message", &data.StatusMessage}, {"app_id", &data.AppID}};
  for (const auto& [key, field] : texts)
    if (auto read = readString(*document, key, *field); !read) return read.error();
  if (auto read = readDetails(*document, data); !read) return read.error();
  return data;
}

}  // namespace ha
