#include "evaluation/matcher.hpp"

#include <boost/json/monotonic_resource.hpp>

#include "logging/logging.hpp"

namespace evaluation {

namespace {

namespace json = boost::json;

// The kind the content type names, with the body decoded when the kind is decoded first;
// null when the body must be refused.
const ContentKind* readAs(std::string_view contentType, std::string_view body, json::object& decoded) {
  const ContentKind* kind = contentKindOf(contentType);
  if (kind == nullptr) {
    logging::Debugf("Fail");
    return nullptr;
  }
  if (kind->decode != nullptr) {
    auto parsed = kind->decode(body, decoded.storage());
    if (!parsed) {
      logging::Warningf("Failed to parse request: {}", parsed.error());
      return nullptr;
    }
    decoded = std::move(*parsed);
  }
  return kind;
}

const ContentKind* recogniseByContent(std::string_view body, json::object& decoded) {
  const ContentKind* kind = contentKindOfBody(body, decoded);
  if (kind == nullptr) logging::Infof("No Content-Type set, ignoring request");
  return kind;
}

}  // namespace

const ContentKind* matchPlaceholder(std::string_view contentType, std::string_view body, std::string_view property,
                                    std::string_view placeholder) {
  logging::Debugf("Content-Type: {}", contentType);
  // A decoded body lives only for this check: one arena instead of an allocation per node.
  json::monotonic_resource arena;
  json::object decoded(&arena);
  const ContentKind* kind =
      contentType.empty() ? recogniseByContent(body, decoded) : readAs(contentType, body, decoded);
  if (kind == nullptr) return nullptr;
  if (property.empty()) {
    logging::Debugf("No password property defined, accepting match");
    return kind;
  }
  return kind->findsPlaceholder(Body{body, decoded}, PasswordField{property, placeholder}) ? kind : nullptr;
}

}  // namespace evaluation
