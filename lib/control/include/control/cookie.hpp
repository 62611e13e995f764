#pragma once
// The load-balancer cookie that pins a control connection to one service instance. It is
// kept and passed on as a name and a value only, never with its other attributes.

#include <optional>
#include <vector>

#include "https/cookies.hpp"

namespace control {


// The session cookie after a handshake answer that set `responseCookies` (in header
// order). Only a cookie named exactly like the current one replaces its value, the last
// such cookie winning; without a current cookie nothing is adopted, so a service cannot
// pin a connection that did not ask to be pinned.
std::optional<https::Cookie> UpdatedSessionCookie(const std::optional<https::Cookie>& current,
                                           const std::vector<https::Cookie>& responseCookies);

}  // namespace control
