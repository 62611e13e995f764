#pragma once
// Cookies reduced to what this system keeps of them: a name and a value.

#include <optional>
#include <string>
#include <string_view>

namespace https {

struct Cookie {
  std::string Name;
  std::string Value;
  bool operator==(const Cookie&) const = default;
};

// The name and value of one Set-Cookie header; none when the header is not a valid cookie.
std::optional<Cookie> parseSetCookie(std::string_view header);

// "name=value", the form a Cookie request header carries.
std::string cookieText(const Cookie& cookie);

}  // namespace https
