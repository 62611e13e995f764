#pragma once
// One web service that a container session may log in to, as the platform announces it.

#include <string>
#include <tuple>

#include "wire/marshal.hpp"

namespace model {

struct WebServiceObject {
  std::string SessionID;
  std::string RandomKey;  // the placeholder standing in the login form's password field
  std::string Address;    // the service's URL; identifies it in a resolve reply
  std::string Hostname;   // scheme and host of Address, set when the cache stores the entry
  std::string LoginPageURL;
  std::string Username;
  std::string Password;  // the real password, only in a resolve reply
  std::string UsernameFieldName;
  std::string PasswordFieldName;
  std::string LoginRequestUrl;
  std::string LoginRequestPasswordProperty;  // name of the password in the login request body

  bool operator==(const WebServiceObject&) const = default;

  // Wire order of the fields.
  static constexpr auto fieldTable() {
    using W = WebServiceObject;
    return std::tuple{
        wire::field(&W::SessionID),         wire::field(&W::RandomKey),
        wire::field(&W::Address),           wire::field(&W::Hostname),
        wire::field(&W::LoginPageURL),      wire::field(&W::Username),
        wire::field(&W::Password),          wire::field(&W::UsernameFieldName),
        wire::field(&W::PasswordFieldName), wire::field(&W::LoginRequestUrl),
        wire::field(&W::LoginRequestPasswordProperty),
    };
  }
};

}  // namespace model
