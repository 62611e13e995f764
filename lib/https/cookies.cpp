/*
 * Reads the name and value out of a Set-Cookie header and writes a cookie back as "name=value".
 * Attributes after the first semicolon are dropped, and a header with a missing or invalid name
 * yields no cookie.
 */
#include "https/cookies.hpp"

#include <algorithm>

namespace https {
namespace {

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) == std::string_view::npos;
}

// Printable ASCII including the space, but without quote, semicolon and backslash.
bool isValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

std::optional<Cookie> parseSetCookie(std::string_view header) {
  std::string_view pair = trim(header.substr(0, header.find(';')));
  const auto equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(pair.substr(0, equals));
  std::string_view value = trim(pair.substr(equals + 1));
  // Only a matching pair of quotes is removed: lb="a1" gives a1, while lb="a1 keeps its quote and
  // is rejected by the byte check below.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  const auto bytes = [](std::string_view s) { return std::basic_string_view<unsigned char>(
                                                  reinterpret_cast<const unsigned char*>(s.data()), s.size()); };
  if (name.empty() || !std::ranges::all_of(bytes(name), isTokenChar) || !std::ranges::all_of(bytes(value), isValueByte))
    return std::nullopt;
  return Cookie{std::string(name), std::string(value)};
}

std::string cookieText(const Cookie& cookie) { return cookie.Name + "=" + cookie.Value; }

}  // namespace https
