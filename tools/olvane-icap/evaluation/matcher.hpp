#pragma once
// Verifies that a placeholder found in a request body stands in the password field that
// the web service's record names, reading the body by its content type. A body without
// content type is recognised as JSON or XML by its content; the recognised type is left
// in contentType for the escaping that follows.

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "model/web_service_object.hpp"

namespace icapd {

// How deep the field search looks, counting the top table as level 0: a table nested in
// tables down to level 3, a table that is an element of a list down to level 2.
inline constexpr int kDeepestTableLevel = 3;
inline constexpr int kDeepestListTableLevel = 2;

class Matcher {
 public:
  Matcher(std::string contentType, const std::string& reqBody, const model::WebServiceObject* creds,
          std::string randstring);

  // True when the placeholder stands in the password field, or when the record defines no
  // password property and the body was recognised.
  bool RandStringReallyMatches();

  // True when the table, or a table below it within the depth limits, holds the password
  // property with the placeholder as its value. depth is 0 for the top table.
  bool FindJSONField(const boost::json::object& table, int depth) const;

  const std::string& ContentType() const { return contentType; }

 private:
  // Decodes the body when the content type asks for JSON or is missing; false when the
  // body must be refused.
  bool recognise(boost::json::object& decoded);
  bool matchForm() const;
  bool matchMultipart() const;
  bool matchXml() const;
  bool matchList(std::string_view key, const boost::json::array& list, int depth) const;
  std::string_view passwordProperty() const;

  std::string contentType;
  const std::string& reqBody;
  const model::WebServiceObject* creds;
  std::string randstring;
};

}  // namespace icapd
