#pragma once
// The second half of evaluating a request: asks the announcing instance for the password,
// escapes it for the body's content kind and puts it in place of the placeholder.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "evaluation/decision.hpp"
#include "evaluation/reply.hpp"
#include "secret/bytes.hpp"

namespace evaluation {

// The body with the password in place of the login's placeholder, or the resolve's
// failure (already logged), whose kind tells a resolve that timed out
// (control::resolveTimedOut()). Arguments by value: the coroutine outlives its caller's
// temporaries while the instance answers.
boost::asio::awaitable<common::Result<secret::Bytes>> substitute(Login login, std::string body);

// body with the first `count` occurrences of placeholder, scanning from the start,
// replaced by replacement, built in one block of wiped storage sized for the result.
secret::Bytes replaceFirst(std::string_view body, std::string_view placeholder, std::string_view replacement,
                         int count);

}  // namespace evaluation
