#pragma once
// The two ways an audit event is written on the audit connection: a CEF record
// ("CEF:0|...", for a SIEM) or a plain line of key=value pairs. Both write the request URI
// as scheme, host and path: a query may carry personal data and is left out.

#include <string>
#include <string_view>

#include "audit/event.hpp"

namespace audit {

// "CEF:0|Olvane|Olvane Web Proxy|<version>|<signature id>|<name>|<severity>|<extensions>",
// with a fixed signature id and severity per outcome.
std::string formatCef(const Event& event, std::string_view productVersion);
// The same record written over `line`, whose buffer the writer thread reuses from event to
// event.
void writeCef(const Event& event, std::string_view productVersion, std::string& line);

// "time=... host=... session=... service=... scheme=... urlhost=... path=... instance=...
// outcome=..." and "reason=..." for a failed resolve; values with blanks, quotes or '='
// are quoted.
std::string formatPlain(const Event& event);
void writePlain(const Event& event, std::string& line);

// CEF escaping: of a header field ('\' and '|') and of an extension value ('\', '=' and
// line breaks as \n, \r).
std::string cefHeaderEscape(std::string_view text);
std::string cefValueEscape(std::string_view text);

}  // namespace audit
