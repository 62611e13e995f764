/*
 * Carries a session cookie forward: the name stays, the value becomes that of the last response
 * cookie with the same name, and no current cookie yields none.
 */
#include "icap/cookie.hpp"

namespace icap {

std::optional<Cookie> UpdatedSessionCookie(const std::optional<Cookie>& current,
                                           const std::vector<Cookie>& responseCookies) {
  if (!current) return std::nullopt;
  Cookie updated{current->Name, current->Value};
  for (const auto& cookie : responseCookies)
    if (cookie.Name == updated.Name) updated.Value = cookie.Value;
  return updated;
}

}  // namespace icap
