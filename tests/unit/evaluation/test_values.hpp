#pragma once
// Values the evaluation tests share.

namespace icapd::test_values {

// The placeholder the login bodies of these tests carry in their password field.
inline constexpr const char* kPlaceholder = "PH7q2x";

}  // namespace icapd::test_values
