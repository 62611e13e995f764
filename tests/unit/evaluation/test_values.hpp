#pragma once
// Values the evaluation tests share.

#include <string>

#include "control/session_resolver.hpp"
#include "model/web_service_object.hpp"

namespace evaluation::test_values {

// The placeholder the login bodies of these tests carry in their password field.
inline constexpr const char* kPlaceholder = "PH7q2x";
// The container session that carries it, and the service instance that announced it.
inline constexpr const char* kSession = "c0ffee-42";
inline const control::ServiceInstance kService{"rdp-proxy", "1"};
// The other service's instance of the same name, which does not know the session.
inline const control::ServiceInstance kOtherService{"rdp-mitm", "1"};

// A web service of https://portal.example/ as the platform announces it.
inline model::WebServiceObject portalRecord(std::string randomKey, std::string passwordProperty) {
  model::WebServiceObject service;
  service.RandomKey = std::move(randomKey);
  service.Address = "https://portal.example/";
  service.LoginRequestPasswordProperty = std::move(passwordProperty);
  return service;
}

}  // namespace evaluation::test_values
