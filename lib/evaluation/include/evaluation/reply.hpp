#pragma once
// What the evaluation of a request tells the proxy.

#include <optional>

#include "secret/bytes.hpp"

namespace evaluation {

// The replacement body, or nothing to leave the body as it is; the local socket writes
// the latter as its "NOPE" answer. The body holds the password: it lives in wiped storage
// until the reply is written.
using Reply = std::optional<secret::Bytes>;

inline constexpr std::nullopt_t kLeaveUnchanged = std::nullopt;

}  // namespace evaluation
