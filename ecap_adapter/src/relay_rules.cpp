/*
 * Decides, without touching sockets or headers, which bodies and replies take part in the exchange
 * and how the declared length changes. The size limit, session mark and refusal reply come from
 * localframe, so the adapter follows that library's values.
 */
#include "relay_rules.hpp"

#include <climits>
#include <cstdlib>

#include "localframe/localframe.hpp"

namespace Adapter {

bool inAdaptationWindow(std::size_t waitingBytes) {
  return waitingBytes >= 1 && waitingBytes <= localframe::kAdapterMaxBody;
}

std::optional<std::string_view> withoutSessionMark(std::string_view userAgent) {
  const auto at = userAgent.find(localframe::kSessionMark);
  if (at == std::string_view::npos) return std::nullopt;
  // The view is good only while the text behind userAgent lives and stays unchanged.
  return userAgent.substr(0, at);
}

bool replyReplacesBody(std::string_view reply) {
  return !reply.empty() && reply != localframe::kNopeReply;
}

bool bodyMayFitWindow(const std::optional<std::string>& contentLength) {
  if (!contentLength) return true;
  const long declared = std::strtol(contentLength->c_str(), nullptr, 10);
  // A number too large for long reads as LONG_MAX and so counts as too big; a negative one passes.
  return declared <= static_cast<long>(localframe::kAdapterMaxBody);
}

CorrectedLength correctedContentLength(const std::string& value, std::size_t oldSize,
                                       std::size_t newSize) {
  const long declared = std::strtol(value.c_str(), nullptr, 10);
  if (declared == 0) return {0, LengthProblem::unreadable};
  // strtol saturates at the limits; the arithmetic is checked rather than left to wrap.
  long withoutOld = 0;
  long corrected = 0;
  // The difference, not the new size, is applied: "50" with 20 bytes replaced by 35 gives 65.
  if (oldSize > LONG_MAX || newSize > LONG_MAX ||
      __builtin_sub_overflow(declared, static_cast<long>(oldSize), &withoutOld) ||
      __builtin_add_overflow(withoutOld, static_cast<long>(newSize), &corrected))
    return {0, LengthProblem::outOfRange};
  return {corrected, LengthProblem::none};
}

}  // namespace Adapter
