#pragma once
// Escaping of a password for the body it is written into. Each function produces exactly
// the bytes a server of that content type decodes back into the original password.

#include <optional>
#include <string>
#include <string_view>

namespace icapd {

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte becomes "%XX" with upper-case hexadecimal digits.
std::string queryEscape(std::string_view text);

// The inside of a JSON string, without the surrounding quotes. "<", ">" and "&" are
// written as \u escapes so the value is also safe inside HTML; bytes that are not valid
// UTF-8 become \ufffd, one per byte, so the result is always valid JSON text.
std::string jsonEscape(std::string_view text);

// Replaces &, <, >, double quote and apostrophe by their predefined XML entities.
std::string xmlEscapeChars(std::string_view text);

// The password as it must be written into a body of the content type the matcher
// recognised, or nullopt for a content type no escaping is known for. Multipart field
// values are raw bytes that servers take literally, so they are inserted unescaped.
std::optional<std::string> escapeForContentType(std::string_view contentType, std::string_view password);

}  // namespace icapd
