#include "weburl/scheme_host.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>

namespace weburl {
namespace {

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

bool isNonAscii(unsigned char c) { return c >= 0x80; }

// What a browser-style parser percent-encodes in path, query and fragment, and RFC 3986
// refuses there.
bool refusedInPath(unsigned char c) {
  return isNonAscii(c) || std::string_view(" \"<>^`{|}").find(static_cast<char>(c)) != std::string_view::npos;
}

void appendEncoded(std::string& out, std::string_view part, bool (*refused)(unsigned char)) {
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (!refused(byte)) {
      out.push_back(c);
      continue;
    }
    out.push_back('%');
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0x0F]);
  }
}

// Length of a leading "scheme:" (RFC 3986: a letter, then letters, digits, "+", "-", "."),
// or 0 when the text does not start with one.
size_t schemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text.front()))) return 0;
  const size_t end = text.find_first_not_of(
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-.");
  return end != std::string_view::npos && text[end] == ':' ? end + 1 : 0;
}

// `text` with what browsers accept and RFC 3986 refuses percent-encoded.
std::string encodeLenientBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const size_t scheme = schemeLength(text);
  out.append(text.substr(0, scheme));
  std::string_view rest = text.substr(scheme);
  if (rest.starts_with("//")) {
    // The authority keeps its own rules; only an internationalised host (or user
    // information) is encoded, so that its bytes reach the host grammar as pct-encoded.
    const size_t end = std::min(rest.find_first_of("/?#", 2), rest.size());
    appendEncoded(out, rest.substr(0, end), isNonAscii);
    rest.remove_prefix(end);
  }
  appendEncoded(out, rest, refusedInPath);
  return out;
}

}  // namespace

common::Result<std::string> schemeAndHost(std::string_view text) {
  // A reference, not only an absolute URI: a URL written without scheme still parses, and
  // then yields a prefix that no request URI begins with.
  const std::string encoded = encodeLenientBytes(text);
  const auto url = boost::urls::parse_uri_reference(encoded);
  if (!url) return common::Error{url.error().message()};
  std::string scheme(url->scheme());
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // host_address() drops the port and the brackets of an IPv6 literal, and keeps case.
  return scheme + "://" + url->host_address();
}

}  // namespace weburl
