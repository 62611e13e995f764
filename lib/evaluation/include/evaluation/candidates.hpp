#pragma once
// The placeholders a request may carry: those of the session's web services whose URL
// rule accepts the request URI.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "model/web_service_object.hpp"

namespace evaluation {

struct Candidates {
  // Placeholders in the order of the session's list; one may appear twice.
  std::vector<std::string> keys;
  // Placeholder to its record (pointing into the list given to selectCandidates); of two
  // records sharing a placeholder, the later one.
  std::unordered_map<std::string, const model::WebServiceObject*> records;
};

// Applies each record's URL rule to uri. When some record names an exact login request
// URL and none of those equals uri, the request is not a login request of this session
// at all: nullopt, whatever the prefix rules say.
std::optional<Candidates> selectCandidates(std::string_view uri, const std::vector<model::WebServiceObject>& services);

// The first candidate, in list order, that occurs in the body; empty text if none does.
// An empty candidate occurs nowhere: it would otherwise "match" every body.
std::string getMatchingRandomString(std::string_view body, const std::vector<std::string>& candidates);

}  // namespace evaluation
