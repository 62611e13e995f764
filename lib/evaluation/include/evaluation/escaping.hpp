#pragma once
// Escaping of a password for the body it is written into. Each function produces exactly
// the bytes a server of that content type decodes back into the original password; the
// table in content_kinds.cpp says which content type takes which. The results are
// secret bytes: escaped, a password is still a password.

#include <string_view>

#include "secret/bytes.hpp"

namespace evaluation {

// Query-component escaping: letters, digits and "-_.~" stay, a blank becomes "+", every
// other byte becomes "%XX" with upper-case hexadecimal digits.
secret::Bytes queryEscape(std::string_view text);

// The inside of a JSON string, without the surrounding quotes. "<", ">" and "&" are
// written as \u escapes so the value is also safe inside HTML; bytes that are not valid
// UTF-8 become \ufffd, one per byte, so the result is always valid JSON text.
secret::Bytes jsonEscape(std::string_view text);

// Replaces &, <, >, double quote and apostrophe by their predefined XML entities.
secret::Bytes xmlEscapeChars(std::string_view text);

// The text unchanged: multipart field values are raw bytes that servers take literally.
secret::Bytes literalValue(std::string_view text);

}  // namespace evaluation
