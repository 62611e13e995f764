#pragma once
// Every form in which a secret (a password, a client secret) can appear in a log or any
// other text a test scans: raw, query-escaped, JSON-escaped, XML-escaped, each in the
// variants that common writers produce. A scan that looks only for the raw text misses a
// password that a body, a JSON record or a trace line carries escaped.
//
//   if (auto form = support::findSecret(daemon.err(), password))
//     ADD_FAILURE() << "the password reached the log, " << *form;
//
// scripts/lib/olvane.sh has the same helper for shell scripts (secret_forms,
// scan_for_secret); a unit test holds the two to the same forms.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

struct SecretForm {
  std::string name;  // e.g. "json" or "query-lower"; for messages
  std::string text;
};

// The forms of `secret`, each text once (the first name wins), raw first:
//   raw                 also how a multipart body carries it
//   query, query-%20, query-lower, query-lower-%20
//                       percent-encoding that keeps only letters, digits and "-_.~",
//                       space as "+" or "%20", hexadecimal digits upper or lower case
//   json                as the daemon writes a JSON string: "<", ">", "&", control
//                       characters, U+2028 and U+2029 as \u escapes, bytes that are not
//                       UTF-8 as \ufffd
//   json-plain          only quote, backslash and control characters escaped (Boost.JSON, jq)
//   json-ascii          json-plain with every character beyond "~" as \u escapes (Python)
//   xml                 &, <, >, double quote and apostrophe as entities
//   xml-text            only &, < and > as entities (element text)
std::vector<SecretForm> secretForms(std::string_view secret);

// "<name> form '<text>'" of the first form of `secret` that `text` holds, or nothing.
std::optional<std::string> findSecret(std::string_view text, std::string_view secret);

}  // namespace support
