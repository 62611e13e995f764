/*
 * Turns an XML document into a JSON object with a single key, the root element's name.
 * elementValue descends from the root by recursion, and addEntry files what it finds, so an
 * element's attributes, child elements and text end up in one table. Leaf values stay strings:
 * numbers and booleans are not recognised.
 */
#include "evaluation/xml_table.hpp"

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <pugixml.hpp>

namespace icapd {

namespace {

namespace json = boost::json;

std::string_view trimText(std::string_view text) {
  constexpr std::string_view kTrimmed = " \t\r\n\b";
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

// The pieces are joined first and trimmed once, so whitespace at an inner edge survives: "x "
// before a child element and "y" after it give "x y".
std::string directText(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return std::string(trimText(text));
}

// Adds value under key; a second value under the same key turns the entry into a list.
void addEntry(json::object& table, std::string_view key, json::value value) {
  const auto it = table.find(key);
  if (it == table.end()) {
    table.emplace(key, std::move(value));
    return;
  }
  // elementValue yields a string or an object, never an array, so an array found here is a list
  // begun by an earlier call. Adding "1", "2" and "3" under one key gives "1", then ["1","2"],
  // then ["1","2","3"].
  if (!it->value().is_array()) {
    json::array list;
    list.emplace_back(std::move(it->value()));
    it->value() = std::move(list);
  }
  it->value().as_array().emplace_back(std::move(value));
}

json::value elementValue(const pugi::xml_node& element) {
  const std::string text = directText(element);
  const bool hasAttributes = static_cast<bool>(element.first_attribute());
  const bool hasChildElements = static_cast<bool>(element.find_child(
      [](const pugi::xml_node& n) { return n.type() == pugi::node_element; }));
  if (!hasAttributes && !hasChildElements) return json::string(text);

  json::object table;
  for (const pugi::xml_attribute& attribute : element.attributes()) {
    // The dash keeps an attribute apart from a child element of the same name: "-id" beside "id".
    addEntry(table, std::string("-") + attribute.name(), json::string(attribute.value()));
  }
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) addEntry(table, child.name(), elementValue(child));
  }
  if (!text.empty()) addEntry(table, "#text", json::string(text));
  return table;
}

}  // namespace

common::Result<boost::json::object> readXmlTable(std::string_view body) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
  if (!parsed) return common::fail("{} at offset {}", parsed.description(), parsed.offset);
  const pugi::xml_node root = document.document_element();
  if (!root) return common::fail("no root element");
  json::object table;
  table.emplace(root.name(), elementValue(root));
  return table;
}

}  // namespace icapd
