#pragma once
// Which of a session's web services a request URI belongs to. A service either names its
// login request URL exactly, or is matched by the prefix "scheme://host" of its login page
// (or, lacking one, of its address).

#include <string>
#include <string_view>

#include "model/web_service_object.hpp"

namespace evaluation {

// The prefix a record's requests begin with: "scheme://host" of LoginPageURL when it is
// set and parses, else Hostname. Logs the parse failure.
std::string loginPrefix(const model::WebServiceObject& service);

// True when uri begins with prefix and the host ends there: uri is the prefix itself or
// continues with "/", "?", "#" or a port (":" and digits, then the end or one of those).
// An empty prefix matches nothing.
bool matchesPrefix(std::string_view uri, std::string_view prefix);

}  // namespace evaluation
