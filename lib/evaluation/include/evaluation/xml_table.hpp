#pragma once
// Reads an XML document into the same tree form as a decoded JSON object, so that one
// field search serves both:
//   - the document is a table holding the root element under its name;
//   - an element with only text is a text value (an empty element an empty text);
//   - an element with children or attributes is a table keyed by the children's names,
//     attributes as "-" + name, its own text under "#text";
//   - children repeated under one name become a list in document order;
//   - text is trimmed of blanks, tabs, CR, LF and backspaces; empty text is dropped;
//   - nothing is converted: numbers and booleans stay texts.

#include <climits>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include "common/result.hpp"

namespace evaluation {

// How deep a reader of the tree looks, counting the document table as level 0. Tables
// beyond it are left empty: building them would cost time for nothing.
struct XmlReach {
  int tableLevel = INT_MAX;      // deepest table reached through tables
  int listTableLevel = INT_MAX;  // deepest table that is an element of a list
};

// The tree's nodes are allocated from storage.
common::Result<boost::json::object> readXmlTable(std::string_view body, const boost::json::storage_ptr& storage = {},
                                                 XmlReach reach = {});

}  // namespace evaluation
