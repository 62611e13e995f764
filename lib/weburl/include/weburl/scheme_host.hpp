#pragma once
// The "scheme://host" of a URL as the platform writes it. The platform's URLs come from
// people and browsers, so they are read the way a general-purpose (browser-style) parser
// reads them: characters that RFC 3986 leaves out but such parsers percent-encode (a
// space, | { } ^ " ` < > and non-ASCII bytes in path, query or fragment; non-ASCII bytes in
// the authority) are encoded before the strict parse. Everything else is RFC 3986's: a
// text that is no URL reference at all, or whose host breaks the grammar, still fails.

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace weburl {

// Parses `text` as a URL reference and returns "scheme://host": the scheme in lower case,
// the host without port, brackets or user information, percent-decoded and in its own
// letter case (an internationalised name thus stays as written). A reference without
// scheme or authority yields empty parts ("://"). Fails with the parser's error text.
common::Result<std::string> schemeAndHost(std::string_view text);

}  // namespace weburl
