/*
 * Builds and recognises errors that carry a WebSocket close code. The code travels as the value of
 * an error code with a category private to this file, so recognition depends on that category and
 * not on the text.
 */
#include "transport/close_error.hpp"

#include <string>

namespace transport {
namespace {

// The kind's value is the close code.
const common::ErrorKinds& closeKinds() {
  // Must stay a single instance: error categories compare by address, so a second one would make
  // CloseCodeOf miss errors.
  static const common::ErrorKinds kinds("websocket close");
  return kinds;
}

std::string_view codeName(uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1015: return "TLS handshake error";
    default: return "";
  }
}

}  // namespace

common::Error CloseError(uint16_t code, std::string_view reason) {
  // Code 1001 with reason "bye" gives "websocket: close 1001 (going away): bye"; an unlisted code
  // such as 4000 gets no bracketed name.
  std::string text = fmt::format("websocket: close {}", code);
  if (auto name = codeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return common::Error{std::move(text), std::error_code(code, closeKinds())};
}

std::optional<uint16_t> CloseCodeOf(const common::Error& error) {
  if (error.kind.category() != closeKinds()) return std::nullopt;
  return static_cast<uint16_t>(error.kind.value());
}

bool IsOrderlyClose(const common::Error& error) {
  const auto code = CloseCodeOf(error);
  // Errors of another kind have no code and so are not orderly; neither is 1005.
  return code && (*code == 1000 || *code == 1001 || *code == kCloseAbnormal);
}

}  // namespace transport
