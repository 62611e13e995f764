/*
 * Narrows a session's services to those whose login address fits the request, then finds which of
 * their random keys occurs in the body.
 */
#include "evaluation/candidates.hpp"

#include "evaluation/url_rule.hpp"

namespace evaluation {

std::optional<Candidates> selectCandidates(std::string_view uri, const std::vector<model::WebServiceObject>& services) {
  Candidates candidates;
  bool exactRuleSeen = false;
  bool exactMatch = false;
  for (const model::WebServiceObject& service : services) {
    bool matches = false;
    if (!service.LoginRequestUrl.empty()) {
      exactRuleSeen = true;
      matches = uri == service.LoginRequestUrl;
      exactMatch = exactMatch || matches;
    } else {
      matches = matchesPrefix(uri, loginPrefix(service));
    }
    if (matches) {
      candidates.keys.push_back(service.RandomKey);
      // Points into the caller's vector, which must outlive the candidates. A repeated key keeps
      // the later service.
      candidates.records[service.RandomKey] = &service;
    }
  }
  // Exact rules outrank prefixes: with service A exact on /login and B matching by prefix, a
  // request for B's address yields nullopt although B was collected.
  if (exactRuleSeen && !exactMatch) return std::nullopt;
  return candidates;
}

std::string getMatchingRandomString(std::string_view body, const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    // An empty key would be found in any body, so it is skipped.
    if (!candidate.empty() && body.find(candidate) != std::string_view::npos) return candidate;
  }
  return {};
}

}  // namespace evaluation
