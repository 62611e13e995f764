/*
 * Works on a copy holding only name and value, so a=1 answered by a=2, b=9, a=3 becomes a=3.
 */
#include "control/cookie.hpp"

namespace control {

std::optional<https::Cookie> UpdatedSessionCookie(const std::optional<https::Cookie>& current,
                                           const std::vector<https::Cookie>& responseCookies) {
  if (!current) return std::nullopt;
  https::Cookie updated{current->Name, current->Value};
  for (const auto& cookie : responseCookies)
    if (cookie.Name == updated.Name) updated.Value = cookie.Value;
  return updated;
}

}  // namespace control
