#pragma once
// The content kinds a login request body can have, one row each: how the kind is
// recognised, how the placeholder is found in its password field, and how a password is
// escaped for it. A new content type is one row in content_kinds.cpp, with its matcher
// (kind_matchers) and its escaper (escaping).

#include <array>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/storage_ptr.hpp>

#include "common/result.hpp"
#include "secret/bytes.hpp"

namespace evaluation {

// A request body as a matcher reads it.
struct Body {
  std::string_view text;
  // The body decoded before matching, for a kind that is decoded first; else empty.
  const boost::json::object& decoded;
};

// What a matcher looks for: the placeholder as the value of the password field.
struct PasswordField {
  std::string_view property;  // the field's name; never empty
  std::string_view placeholder;
};

struct ContentKind {
  // Content types of this kind, each matched as a prefix, letter case included, so that
  // parameters such as "; charset=UTF-8" may follow. Unused slots stay empty.
  std::array<std::string_view, 2> contentTypes;
  // Decodes the body before anything is matched; a body that does not decode is refused
  // even when the record names no password field. Null for kinds matched in the text.
  common::Result<boost::json::object> (*decode)(std::string_view text, const boost::json::storage_ptr& storage);
  // Recognises a body sent without content type by its content, leaving what it decoded
  // in `decoded`. Null for kinds known only by their content type.
  bool (*recognisesContent)(std::string_view text, boost::json::object& decoded);
  // True when the placeholder stands in the password field.
  bool (*findsPlaceholder)(const Body& body, const PasswordField& field);
  // The password as bytes that a server of this kind decodes back into the password.
  secret::Bytes (*escape)(std::string_view password);

  bool isNamedBy(std::string_view contentType) const;
};

// The kind a content type names, or null when no row does.
const ContentKind* contentKindOf(std::string_view contentType);

// The kind a body without content type is taken for, in the table's order, or null.
// `decoded` receives the body when recognising it decoded it.
const ContentKind* contentKindOfBody(std::string_view text, boost::json::object& decoded);

}  // namespace evaluation
