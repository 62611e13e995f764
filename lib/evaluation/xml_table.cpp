/*
 * Turns XML text into a JSON object with a single key, the root element's name. readXmlTable
 * parses the text and hands the root to Converter::element, which calls itself for the child
 * elements, passing down the level and whether the child belongs to a list. Attributes are entered
 * first, with a leading "-", then child elements, then the element's own text. An element a with
 * attribute x=1 and two b children holding t and u gives {"a": {"-x": "1", "b": ["t", "u"]}}.
 */
#include "evaluation/xml_table.hpp"

#include <string>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <pugixml.hpp>

namespace evaluation {

namespace {

namespace json = boost::json;

std::string_view trimText(std::string_view text) {
  constexpr std::string_view kTrimmed = " \t\r\n\b";
  const size_t first = text.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(kTrimmed);
  return text.substr(first, last - first + 1);
}

std::string directText(const pugi::xml_node& element) {
  std::string text;
  for (const pugi::xml_node& child : element.children()) {
    // Pieces on both sides of a child element are joined without a separator; only the ends of the
    // whole are trimmed.
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  return std::string(trimText(text));
}

bool hasChildElement(const pugi::xml_node& element) {
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

// How often each child element name occurs: a repeated one forms a list.
std::unordered_map<std::string_view, int> countChildNames(const pugi::xml_node& element) {
  std::unordered_map<std::string_view, int> counts;
  for (const pugi::xml_node& child : element.children()) {
    if (child.type() == pugi::node_element) ++counts[child.name()];
  }
  return counts;
}

// Adds value under key; a repeated key collects its values in a list.
void addEntry(json::object& table, std::string_view key, json::value value, bool repeated) {
  if (!repeated) {
    table.emplace(key, std::move(value));
    return;
  }
  // emplace leaves an existing key alone, so the first occurrence creates the list and later ones
  // find it and append.
  auto [it, added] = table.emplace(key, json::array(table.storage()));
  (void)added;
  it->value().as_array().emplace_back(std::move(value));
}

class Converter {
 public:
  Converter(const json::storage_ptr& storage, XmlReach reach) : storage_(storage), reach_(reach) {}

  json::value element(const pugi::xml_node& node, int level, bool inList) const {
    // An element with neither attributes nor child elements becomes a plain string, empty if it
    // has no text. This is decided before the depth limit, so such a leaf keeps its text even
    // beyond it.
    if (!node.first_attribute() && !hasChildElement(node)) return json::string(directText(node), storage_);
    // The root is level 1. With a limit of 2, a table at level 3 becomes {} and its contents are
    // not visited.
    if (level > (inList ? reach_.listTableLevel : reach_.tableLevel)) return json::object(storage_);

    json::object table(storage_);
    for (const pugi::xml_attribute& attribute : node.attributes()) {
      addEntry(table, std::string("-") + attribute.name(), json::string(attribute.value(), storage_), false);
    }
    const auto childNames = countChildNames(node);
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() != pugi::node_element) continue;
      const bool repeated = childNames.at(child.name()) > 1;
      addEntry(table, child.name(), element(child, level + 1, repeated), repeated);
    }
    const std::string text = directText(node);
    if (!text.empty()) addEntry(table, "#text", json::string(text, storage_), false);
    return table;
  }

 private:
  // Held by reference, so the storage pointer given to the constructor must outlive the converter.
  const json::storage_ptr& storage_;
  XmlReach reach_;
};

}  // namespace

common::Result<boost::json::object> readXmlTable(std::string_view body, const boost::json::storage_ptr& storage,
                                                 XmlReach reach) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size());
  if (!parsed) return common::fail("{} at offset {}", parsed.description(), parsed.offset);
  const pugi::xml_node root = document.document_element();
  if (!root) return common::fail("no root element");
  json::object table(storage);
  table.emplace(root.name(), Converter(storage, reach).element(root, 1, false));
  return table;
}

}  // namespace evaluation
