#pragma once
// How each content kind reads a body: finding the placeholder in the password field, and
// for kinds a body without content type may be, recognising the body by its content.
// The table in content_kinds.cpp names them.

#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include "common/result.hpp"
#include "evaluation/content_kinds.hpp"

namespace evaluation {

// How deep the field search of JSON and XML bodies looks, counting the top table as
// level 0: a table nested in tables down to level 3, a table that is an element of a list
// down to level 2.
inline constexpr int kDeepestTableLevel = 3;
inline constexpr int kDeepestListTableLevel = 2;

// The escaped pair "property=placeholder" occurs in the body.
bool matchForm(const Body& body, const PasswordField& field);
// The quoted property name and the placeholder both occur in the body.
bool matchMultipart(const Body& body, const PasswordField& field);
// The decoded body holds the property with the placeholder as its value, within the depth
// limits.
bool matchJson(const Body& body, const PasswordField& field);
// As matchJson, on the document read as a table (see xml_table.hpp).
bool matchXml(const Body& body, const PasswordField& field);

// The body decoded as JSON; fails unless its top-level value is an object.
common::Result<boost::json::object> decodeJsonObject(std::string_view text, const boost::json::storage_ptr& storage);

// A body without content type is JSON when it decodes as a JSON object...
bool looksLikeJson(std::string_view text, boost::json::object& decoded);
// ... and else XML when it begins with "<".
bool looksLikeXml(std::string_view text, boost::json::object& decoded);

}  // namespace evaluation
