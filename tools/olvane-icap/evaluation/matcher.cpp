/*
 * Decides whether a placeholder found in a request body is the value of the password field.
 * RandStringReallyMatches first lets recognise settle the content type and decode JSON, then picks
 * a check: text search for form and multipart bodies, a walk over nested tables for JSON and XML.
 * XML is first read into the same table shape, so FindJSONField and matchList, which call each
 * other, serve both. recognise must run before the dispatch, since it may fill in a missing
 * content type.
 */
#include "evaluation/matcher.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "common/result.hpp"
#include "evaluation/escaping.hpp"
#include "evaluation/xml_table.hpp"
#include "logging/logging.hpp"

namespace icapd {

namespace {

namespace json = boost::json;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kMultipart = "multipart/form-data";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kXml = "application/xml";
constexpr std::string_view kTextXml = "text/xml";

// Deepest nesting a body may have and still decode. A body holds at most 16 KiB, so this
// only keeps the parser's limit out of the way of legitimate documents.
constexpr std::size_t kMaxJsonDepth = 10000;

std::string_view kindName(const json::value& value) { return json::to_string(value.kind()); }

// Allocates in the caller's storage, so moving the result into an object on that same storage
// takes over the nodes instead of copying them. A valid document whose top level is a list or a
// scalar is an error too.
common::Result<json::object> decodeJsonObject(std::string_view body, const json::storage_ptr& storage) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  options.allow_invalid_utf8 = true;  // text is bytes; the field values are compared as such
  boost::system::error_code ec;
  json::value value = json::parse(body, ec, storage, options);
  if (ec) return common::fail("{}", ec.message());
  if (!value.is_object()) return common::fail("top-level value is not an object but {}", kindName(value));
  return std::move(value.as_object());
}

}  // namespace

// reqBody and creds are kept as a reference and a pointer, so both must outlive the matcher.
Matcher::Matcher(std::string contentType, const std::string& reqBody, const model::WebServiceObject* creds,
                 std::string randstring)
    : contentType(std::move(contentType)), reqBody(reqBody), creds(creds), randstring(std::move(randstring)) {}

std::string_view Matcher::passwordProperty() const {
  return creds == nullptr ? std::string_view{} : std::string_view{creds->LoginRequestPasswordProperty};
}

bool Matcher::recognise(json::object& decoded) {
  // A prefix test, so that "application/json; charset=utf-8" counts as JSON too.
  if (contentType.starts_with(kJson)) {
    auto parsed = decodeJsonObject(reqBody, decoded.storage());
    if (!parsed) {
      logging::Warningf("Failed to parse request: {}", parsed.error());
      return false;
    }
    decoded = std::move(*parsed);
    return true;
  }
  if (!contentType.empty()) return true;

  auto parsed = decodeJsonObject(reqBody, decoded.storage());
  if (parsed) {
    decoded = std::move(*parsed);
    contentType = kJson;
    return true;
  }
  logging::Debugf("Not JSON data: {}", parsed.error());
  // The emptiness test must come first, because front() on an empty string is undefined.
  if (reqBody.empty() || reqBody.front() != '<') {
    logging::Infof("No Content-Type set, ignoring request");
    return false;
  }
  contentType = kXml;
  return true;
}

bool Matcher::RandStringReallyMatches() {
  logging::Debugf("Content-Type: {}", contentType);
  // A decoded JSON body lives only for this check: one arena instead of an allocation per node.
  json::monotonic_resource arena;
  // Declared after the arena so that it is destroyed first; its nodes live in the arena's memory.
  json::object decoded(&arena);
  if (!recognise(decoded)) return false;

  const bool known = contentType.starts_with(kForm) || contentType.starts_with(kMultipart) ||
                     contentType.starts_with(kXml) || contentType.starts_with(kTextXml) ||
                     contentType.starts_with(kJson);
  if (!known) {
    logging::Debugf("Fail");
    return false;
  }
  if (passwordProperty().empty()) {
    logging::Debugf("No password property defined, accepting match");
    return true;
  }
  if (contentType.starts_with(kForm)) return matchForm();
  if (contentType.starts_with(kMultipart)) return matchMultipart();
  if (contentType.starts_with(kJson)) return FindJSONField(decoded, 0);
  return matchXml();
}

// Both halves are escaped the way a form body carries them: property "user pass" and placeholder
// "abc" search for "user+pass=abc".
bool Matcher::matchForm() const {
  const std::string pair = queryEscape(passwordProperty()) + "=" + queryEscape(randstring);
  logging::Debugf("Matching '{}'", pair);
  if (reqBody.find(pair) != std::string::npos) {
    logging::Infof("OK");
    return true;
  }
  logging::Debugf("Fail");
  return false;
}

bool Matcher::matchMultipart() const {
  const std::string quotedName = fmt::format("\"{}\"", passwordProperty());
  return reqBody.find(quotedName) != std::string::npos && reqBody.find(randstring) != std::string::npos;
}

bool Matcher::matchXml() const {
  auto table = readXmlTable(reqBody, {}, {kDeepestTableLevel, kDeepestListTableLevel});
  if (!table) {
    logging::Debugf("Failed to parse XML");
    return false;
  }
  return FindJSONField(*table, 0);
}

// The depth limit stops the descent, not the reading of the current table: at level 3 strings are
// still compared, but a table inside it would be level 4 and is skipped. A password key with a
// different value does not end the search, so a later match still counts.
bool Matcher::FindJSONField(const json::object& table, int depth) const {
  for (const auto& entry : table) {
    const std::string_view key = entry.key();
    const json::value& value = entry.value();
    if (value.is_object()) {
      if (depth + 1 <= kDeepestTableLevel && FindJSONField(value.get_object(), depth + 1)) return true;
    } else if (value.is_array()) {
      if (matchList(key, value.get_array(), depth)) return true;
    } else if (value.is_string()) {
      const std::string_view text = value.get_string();
      logging::Debugf("Checking {}", text);
      if (key == passwordProperty()) {
        logging::Debugf("Found {}", key);
        if (text == randstring) return true;
      }
    } else {
      logging::Debugf("Unhandled type v {}", kindName(value));
    }
  }
  return false;
}

// Strings in a list are compared under the list's own key: {"pwd": ["x", "abc"]} matches property
// "pwd" and placeholder "abc". A table in a list counts one level deeper than the table holding
// the list, so below a level 2 table it would be level 3 and is skipped. A list directly inside a
// list is not searched.
bool Matcher::matchList(std::string_view key, const json::array& list, int depth) const {
  for (const json::value& element : list) {
    if (element.is_object()) {
      if (depth + 1 <= kDeepestListTableLevel && FindJSONField(element.get_object(), depth + 1)) return true;
    } else if (element.is_string()) {
      if (key == passwordProperty() && std::string_view{element.get_string()} == randstring) return true;
    } else {
      logging::Debugf("Unhandled type e {}", kindName(element));
    }
  }
  return false;
}

}  // namespace icapd
