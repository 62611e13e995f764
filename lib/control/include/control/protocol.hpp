#pragma once
// The control messages exchanged with a platform service instance: their codes, the
// protocol version and the record each one carries, fields in wire order.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "model/web_service_object.hpp"
#include "secret/bytes.hpp"
#include "wire/marshal.hpp"

namespace control {

inline constexpr std::uint8_t MSG_WEB_CONNECTION = 32;
inline constexpr std::uint8_t MSG_WEB_CONNECTION_REPLY = 33;
inline constexpr std::uint8_t MSG_WEB_CONNECTION_CLOSE = 34;
inline constexpr std::uint8_t MSG_WEB_CONNECTION_CLOSE_REPLY = 35;
inline constexpr std::uint8_t MSG_REGISTER = 36;
inline constexpr std::uint8_t MSG_REGISTER_REPLY = 37;
inline constexpr std::uint8_t MSG_RESOLVE_SESSION = 38;
inline constexpr std::uint8_t MSG_RESOLVE_SESSION_REPLY = 39;

inline constexpr std::uint32_t PROTOCOL_VERSION = 100001;

// "MSG_REGISTER[36]" and the like, "{unknown 40}" for any other code; for logs.
std::string MessageName(int code);

// Version defaults to 0 so that a record whose decoding failed at once shows as such;
// senders set PROTOCOL_VERSION explicitly.

struct RegistrationRequest {
  std::uint32_t Version = 0;
  std::string ClientID;
  std::string ClientSecret;
  std::string Protocol;
  std::string CSR;  // PEM certificate request, or empty

  bool operator==(const RegistrationRequest&) const = default;
  static constexpr auto fieldTable() {
    using R = RegistrationRequest;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ClientID), wire::field(&R::ClientSecret),
                      wire::field(&R::Protocol), wire::field(&R::CSR)};
  }
};

struct RegistrationReply {
  std::uint32_t Version = 0;
  bool Success = false;
  std::string Message;
  std::vector<std::string> Subnets;
  std::string Cert;
  std::string CA;

  bool operator==(const RegistrationReply&) const = default;
  static constexpr auto fieldTable() {
    using R = RegistrationReply;
    return std::tuple{wire::field(&R::Version), wire::field(&R::Success), wire::field(&R::Message),
                      wire::field(&R::Subnets), wire::field(&R::Cert),    wire::field(&R::CA)};
  }
};

struct WebConnectionRequest {
  std::uint32_t Version = 0;
  std::string ID;
  std::string SessionID;
  std::vector<model::WebServiceObject> WebServiceObject;

  bool operator==(const WebConnectionRequest&) const = default;
  static constexpr auto fieldTable() {
    using R = WebConnectionRequest;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ID), wire::field(&R::SessionID),
                      wire::field(&R::WebServiceObject)};
  }
};

struct WebConnectionReply {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Status;

  bool operator==(const WebConnectionReply&) const = default;
  static constexpr auto fieldTable() {
    using R = WebConnectionReply;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ID), wire::field(&R::Status)};
  }
};

struct WebConnectionCloseRequest {
  std::uint32_t Version = 0;
  std::string ID;
  std::string SessionID;

  bool operator==(const WebConnectionCloseRequest&) const = default;
  static constexpr auto fieldTable() {
    using R = WebConnectionCloseRequest;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ID), wire::field(&R::SessionID)};
  }
};

struct WebConnectionCloseReply {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Status;

  bool operator==(const WebConnectionCloseReply&) const = default;
  static constexpr auto fieldTable() {
    using R = WebConnectionCloseReply;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ID), wire::field(&R::Status)};
  }
};

struct ResolveSessionRequest {
  std::uint32_t Version = 0;
  std::string ID;  // the connection's request counter as "{:08x}"
  std::string SessionID;
  std::string Rand;  // the placeholder found in the login request

  bool operator==(const ResolveSessionRequest&) const = default;
  static constexpr auto fieldTable() {
    using R = ResolveSessionRequest;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ID), wire::field(&R::SessionID),
                      wire::field(&R::Rand)};
  }
};

// The web service record of a resolve reply: the announced record's eleven texts in the
// same wire order, with the password decoded straight into wiped storage.
struct ResolvedWebService {
  std::string SessionID;
  std::string RandomKey;
  std::string Address;
  std::string Hostname;
  std::string LoginPageURL;
  std::string Username;
  secret::Bytes Password;
  std::string UsernameFieldName;
  std::string PasswordFieldName;
  std::string LoginRequestUrl;
  std::string LoginRequestPasswordProperty;

  ResolvedWebService() = default;
  // For whoever answers a resolve (the platform simulator, tests): the announced record.
  ResolvedWebService(const model::WebServiceObject& service);  // NOLINT(google-explicit-constructor)

  bool operator==(const ResolvedWebService&) const = default;
  static constexpr auto fieldTable() {
    using W = ResolvedWebService;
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

struct ResolveSessionReply {
  std::uint32_t Version = 0;
  std::string ID;
  std::string Status;
  std::string SessionID;
  ResolvedWebService WebServiceObject;  // nested: eleven texts, no count in front

  bool operator==(const ResolveSessionReply&) const = default;
  static constexpr auto fieldTable() {
    using R = ResolveSessionReply;
    return std::tuple{wire::field(&R::Version), wire::field(&R::ID), wire::field(&R::Status),
                      wire::field(&R::SessionID), wire::field(&R::WebServiceObject)};
  }
};

}  // namespace control
