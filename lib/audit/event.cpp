/*
 * Turns an outcome into fixed text backed by string literals, with "unknown" for a value outside
 * the enum.
 */
#include "audit/event.hpp"

namespace audit {

std::string_view outcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::substituted: return "substituted";
    case Outcome::resolveFailed: return "resolve-failed";
    case Outcome::timedOut: return "timed-out";
    case Outcome::noConnection: return "no-connection";
  }
  return "unknown";
}

}  // namespace audit
