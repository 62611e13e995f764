/*
 * Turns a code and payload into one length-prefixed byte string and back, keeping no state between
 * calls. The decoder checks message type, then header size, then declared length, and a failed
 * check yields an error, not a partial message.
 */
#include "supervisor/framing.hpp"

namespace supervisor {
namespace {

constexpr int kBinaryMessage = 2;

common::Error unexpectedType(int messageType) {
  return common::fail("Unexpected websocket message type {}", messageType);
}

}  // namespace

std::string EncodeControlMessage(uint8_t code, std::string_view payload) {
  // The cast keeps only the low 32 bits, so callers must refuse longer payloads first.
  const auto n = static_cast<uint32_t>(payload.size());
  std::string message;
  message.reserve(kControlHeaderSize + payload.size());
  message.push_back(static_cast<char>(code));
  // Highest byte first: a payload of 258 bytes gives 00 00 01 02.
  for (int shift = 24; shift >= 0; shift -= 8) message.push_back(static_cast<char>((n >> shift) & 0xff));
  message.append(payload);
  return message;
}

common::Result<ControlMessage> DecodeControlMessage(int messageType, std::string_view message) {
  if (messageType != kBinaryMessage) return unexpectedType(messageType);
  if (message.empty()) return common::fail("EOF");
  if (message.size() < kControlHeaderSize) return common::fail("unexpected EOF");

  ControlMessage decoded;
  decoded.code = static_cast<uint8_t>(message[0]);
  uint32_t n = 0;
  // Without the unsigned cast, bytes from 0x80 up could sign-extend and overwrite the higher bits.
  for (size_t i = 1; i < kControlHeaderSize; ++i) n = (n << 8) | static_cast<uint8_t>(message[i]);
  // The length is the peer's claim: check it against what arrived before taking room for it.
  const std::string_view rest = message.substr(kControlHeaderSize);
  if (rest.size() < n) return common::fail("Truncated message");
  decoded.payload.assign(rest.substr(0, n));
  return decoded;
}

}  // namespace supervisor
