#pragma once
// What the evaluation of a request tells the proxy.

#include <optional>
#include <string>

namespace evaluation {

// The replacement body, or nothing to leave the body as it is; the local socket writes
// the latter as its "NOPE" answer.
using Reply = std::optional<std::string>;

inline constexpr std::nullopt_t kLeaveUnchanged = std::nullopt;

}  // namespace evaluation
