/*
 * Awaits the password from the login's client, then splices its escaped form into the body in one
 * forward pass; a failed resolve returns before any body is built.
 */
#include "evaluation/substitution.hpp"

#include <algorithm>

#include "logging/logging.hpp"

namespace evaluation {

namespace {

// The placeholder may stand twice, as in a form that asks for the password and its
// confirmation; further occurrences are left.
constexpr int kReplacedOccurrences = 2;

}  // namespace

boost::asio::awaitable<common::Result<secret::Bytes>> substitute(Login login, std::string body) {
  const common::Result<secret::Bytes> password = co_await login.client->ResolveSession(login.sessionID, login.placeholder);
  if (!password) {
    logging::Errorf("Error resolving credentials: {}", password.error());
    co_return password.error();
  }
  co_return replaceFirst(body, login.placeholder, login.kind->escape(*password), kReplacedOccurrences);
}

secret::Bytes replaceFirst(std::string_view body, std::string_view placeholder, std::string_view replacement,
                           int count) {
  secret::Bytes out;
  // Upper bound, as removed placeholders are not deducted: body 20, replacement 5 and count 2
  // reserve 30 bytes, so no append outgrows it.
  out.reserve(body.size() + static_cast<size_t>(std::max(count, 0)) * replacement.size());
  size_t from = 0;
  for (int replaced = 0; replaced < count && !placeholder.empty(); ++replaced) {
    const size_t at = body.find(placeholder, from);
    if (at == std::string_view::npos) break;
    out.append(body.substr(from, at - from));
    out.append(replacement);
    // The search resumes in the original body, so a password that contains the placeholder is not
    // itself replaced.
    from = at + placeholder.size();
  }
  out.append(body.substr(from));
  return out;
}

}  // namespace evaluation
