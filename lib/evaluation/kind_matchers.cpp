#include "evaluation/kind_matchers.hpp"

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "evaluation/escaping.hpp"
#include "evaluation/json_text.hpp"
#include "evaluation/xml_table.hpp"
#include "logging/logging.hpp"

namespace evaluation {

namespace {

namespace json = boost::json;

// Deepest nesting a body may have and still decode. A body holds at most 16 KiB, so this
// only keeps the parser's limit out of the way of legitimate documents.
constexpr std::size_t kMaxJsonDepth = 10000;

std::string_view kindName(const json::value& value) { return json::to_string(value.kind()); }

bool findField(const json::object& table, const PasswordField& field, int depth);

bool matchList(std::string_view key, const json::array& list, const PasswordField& field, int depth) {
  for (const json::value& element : list) {
    if (element.is_object()) {
      if (depth + 1 <= kDeepestListTableLevel && findField(element.get_object(), field, depth + 1)) return true;
    } else if (element.is_string()) {
      if (key == field.property && std::string_view{element.get_string()} == field.placeholder) return true;
    } else {
      logging::Debugf("Unhandled type e {}", kindName(element));
    }
  }
  return false;
}

// True when the table, or a table below it within the depth limits, holds the property
// with the placeholder as its value. depth is 0 for the top table.
bool findField(const json::object& table, const PasswordField& field, int depth) {
  for (const auto& entry : table) {
    const std::string_view key = entry.key();
    const json::value& value = entry.value();
    if (value.is_object()) {
      if (depth + 1 <= kDeepestTableLevel && findField(value.get_object(), field, depth + 1)) return true;
    } else if (value.is_array()) {
      if (matchList(key, value.get_array(), field, depth)) return true;
    } else if (value.is_string()) {
      const std::string_view text = value.get_string();
      logging::Debugf("Checking {}", text);
      if (key == field.property) {
        logging::Debugf("Found {}", key);
        if (text == field.placeholder) return true;
      }
    } else {
      logging::Debugf("Unhandled type v {}", kindName(value));
    }
  }
  return false;
}

}  // namespace

bool matchForm(const Body& body, const PasswordField& field) {
  std::string pair(queryEscape(field.property).view());
  pair += '=';
  pair += queryEscape(field.placeholder).view();
  logging::Debugf("Matching '{}'", pair);
  if (body.text.find(pair) != std::string_view::npos) {
    logging::Infof("OK");
    return true;
  }
  logging::Debugf("Fail");
  return false;
}

bool matchMultipart(const Body& body, const PasswordField& field) {
  const std::string quotedName = fmt::format("\"{}\"", field.property);
  return body.text.find(quotedName) != std::string_view::npos &&
         body.text.find(field.placeholder) != std::string_view::npos;
}

bool matchJson(const Body& body, const PasswordField& field) { return findField(body.decoded, field, 0); }

bool matchXml(const Body& body, const PasswordField& field) {
  auto table = readXmlTable(body.text, {}, {kDeepestTableLevel, kDeepestListTableLevel});
  if (!table) {
    logging::Debugf("Failed to parse XML");
    return false;
  }
  return findField(*table, field, 0);
}

common::Result<json::object> decodeJsonObject(std::string_view text, const json::storage_ptr& storage) {
  json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  // Strings are read as the platform's decoder reads them: a lone surrogate escape and
  // each invalid byte become U+FFFD, so that fields compare as they do there.
  const std::optional<std::string> rewritten = withReplacementCharacters(text);
  boost::system::error_code ec;
  json::value value = json::parse(rewritten ? *rewritten : text, ec, storage, options);
  if (ec) return common::fail("{}", ec.message());
  if (!value.is_object()) return common::fail("top-level value is not an object but {}", kindName(value));
  return std::move(value.as_object());
}

bool looksLikeJson(std::string_view text, json::object& decoded) {
  auto parsed = decodeJsonObject(text, decoded.storage());
  if (!parsed) {
    logging::Debugf("Not JSON data: {}", parsed.error());
    return false;
  }
  decoded = std::move(*parsed);
  return true;
}

bool looksLikeXml(std::string_view text, json::object& /*decoded*/) { return !text.empty() && text.front() == '<'; }

}  // namespace evaluation
