/*
 * Copies the stored record of a web service into the form used for session resolution, and turns
 * message codes into text. The two parts are independent and share no state.
 */
#include "control/protocol.hpp"

#include <fmt/format.h>

namespace control {

// Fields are taken over one by one, so a field added to ResolvedWebService stays at its default
// until it is listed here as well.
ResolvedWebService::ResolvedWebService(const model::WebServiceObject& service)
    : SessionID(service.SessionID),
      RandomKey(service.RandomKey),
      Address(service.Address),
      Hostname(service.Hostname),
      LoginPageURL(service.LoginPageURL),
      Username(service.Username),
      Password(service.Password),
      UsernameFieldName(service.UsernameFieldName),
      PasswordFieldName(service.PasswordFieldName),
      LoginRequestUrl(service.LoginRequestUrl),
      LoginRequestPasswordProperty(service.LoginRequestPasswordProperty) {}

std::string MessageName(int code) {
  switch (code) {
    case MSG_WEB_CONNECTION: return fmt::format("MSG_WEB_CONNECTION[{}]", code);
    case MSG_WEB_CONNECTION_REPLY: return fmt::format("MSG_WEB_CONNECTION_REPLY[{}]", code);
    case MSG_WEB_CONNECTION_CLOSE: return fmt::format("MSG_WEB_CONNECTION_CLOSE[{}]", code);
    case MSG_WEB_CONNECTION_CLOSE_REPLY: return fmt::format("MSG_WEB_CONNECTION_CLOSE_REPLY[{}]", code);
    case MSG_REGISTER: return fmt::format("MSG_REGISTER[{}]", code);
    case MSG_REGISTER_REPLY: return fmt::format("MSG_REGISTER_REPLY[{}]", code);
    case MSG_RESOLVE_SESSION: return fmt::format("MSG_RESOLVE_SESSION[{}]", code);
    case MSG_RESOLVE_SESSION_REPLY: return fmt::format("MSG_RESOLVE_SESSION_REPLY[{}]", code);
    // Doubled braces are literal in fmt, so an unlisted code 999 gives "{unknown 999}" and is
    // still readable.
    default: return fmt::format("{{unknown {}}}", code);
  }
}

}  // namespace control
