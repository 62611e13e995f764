/*
 * Carries a WebSocket close code inside an error's message text and gets it back out. CloseError
 * writes the prefix, the code, then an optional name and reason; CloseCodeOf parses that same
 * layout, so the two must change together. For example, 1001 with reason "bye" becomes "websocket:
 * close 1001 (going away): bye".
 */
#include "wstransport/close_error.hpp"

#include <charconv>
#include <string>

namespace wstransport {
namespace {

constexpr std::string_view kPrefix = "websocket: close ";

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
  std::string text = fmt::format("{}{}", kPrefix, code);
  if (auto name = codeName(code); !name.empty()) text += fmt::format(" ({})", name);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return common::Error{std::move(text)};
}

std::optional<uint16_t> CloseCodeOf(const common::Error& error) {
  std::string_view text = error.message;
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  uint16_t code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // A number too large for 16 bits, such as 70000, fails here instead of wrapping round to another
  // code.
  if (ec != std::errc{} || end == text.data()) return std::nullopt;
  // What follows the code is only ever the name or the reason.
  const std::string_view rest(end, static_cast<size_t>(text.data() + text.size() - end));
  // Without this check, a message going on as "1000x" would pass for code 1000.
  if (!rest.empty() && !rest.starts_with(" (") && !rest.starts_with(": ")) return std::nullopt;
  return code;
}

bool IsOrderlyClose(const common::Error& error) {
  const auto code = CloseCodeOf(error);
  return code && (*code == 1000 || *code == 1001 || *code == kCloseAbnormal);
}

}  // namespace wstransport
