#pragma once
// The control framing: one binary WebSocket message per control message, laid out as
//   code (1 byte) | payload length N (4 bytes, big-endian) | payload (N bytes).
// Pure functions over bytes, so that the decoder can be exercised without a connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace supervisor {

struct ControlMessage {
  uint8_t code = 0;
  std::string payload;
  bool operator==(const ControlMessage&) const = default;
};

inline constexpr size_t kControlHeaderSize = 5;

std::string EncodeControlMessage(uint8_t code, std::string_view payload);

// Decodes a message of WebSocket type `messageType`. Bytes after the declared payload
// are ignored.
common::Result<ControlMessage> DecodeControlMessage(int messageType, std::string_view message);

}  // namespace supervisor
