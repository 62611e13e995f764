#pragma once
// Values the evaluation tests share.

namespace evaluation::test_values {

// The placeholder the login bodies of these tests carry in their password field.
inline constexpr const char* kPlaceholder = "PH7q2x";
// The container session that carries it, and the service instance that announced it.
inline constexpr const char* kSession = "c0ffee-42";
inline constexpr const char* kService = "rdp-proxy:10.0.0.7";

}  // namespace evaluation::test_values
