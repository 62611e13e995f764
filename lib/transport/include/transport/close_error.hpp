#pragma once
// The error a read reports when the peer ended the WebSocket: its kind carries the peer's
// close code, so that callers can tell an orderly goodbye from a failure.
//
// Only the unwrapped error counts as a close error: once a caller wraps it
// ("Failed to receive ...: websocket: close 1000 (normal)") it is an ordinary failure.

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"

namespace transport {

// Codes of RFC 6455 that never travel in a close frame but describe how a connection ended.
inline constexpr uint16_t kCloseNoStatus = 1005;      // close frame without a code
inline constexpr uint16_t kCloseAbnormal = 1006;      // connection ended without a close frame

common::Error CloseError(uint16_t code, std::string_view reason);

// The close code when `error` is a close error as built by CloseError, otherwise nothing.
std::optional<uint16_t> CloseCodeOf(const common::Error& error);

// True for the peer's close with code 1000 (normal), 1001 (going away) or 1006 (ended
// without a close frame): endings that are part of normal operation.
bool IsOrderlyClose(const common::Error& error);

}  // namespace transport
