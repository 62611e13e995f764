/*
 * Maps a request body to the entry that knows how to match and escape its format, either by the
 * declared content type or by inspecting the text. Entries have static lifetime, so the returned
 * pointers stay valid.
 */
#include "evaluation/content_kinds.hpp"

#include "evaluation/escaping.hpp"
#include "evaluation/kind_matchers.hpp"

namespace evaluation {

namespace {

// Tried in this order, both by content type and, for a body without one, by content.
constexpr ContentKind kContentKinds[] = {
    {{"application/x-www-form-urlencoded"}, nullptr, nullptr, matchForm, queryEscape},
    {{"multipart/form-data"}, nullptr, nullptr, matchMultipart, literalValue},
    {{"application/json"}, decodeJsonObject, looksLikeJson, matchJson, jsonEscape},
    {{"application/xml", "text/xml"}, nullptr, looksLikeXml, matchXml, xmlEscapeChars},
};

}  // namespace

bool ContentKind::isNamedBy(std::string_view contentType) const {
  for (const std::string_view name : contentTypes) {
    // A prefix test lets "application/json; charset=utf-8" select JSON. An empty name is skipped
    // because it is a prefix of any string.
    if (!name.empty() && contentType.starts_with(name)) return true;
  }
  return false;
}

const ContentKind* contentKindOf(std::string_view contentType) {
  for (const ContentKind& kind : kContentKinds) {
    if (kind.isNamedBy(contentType)) return &kind;
  }
  return nullptr;
}

const ContentKind* contentKindOfBody(std::string_view text, boost::json::object& decoded) {
  for (const ContentKind& kind : kContentKinds) {
    // Form and multipart entries have no recogniser, so without a content type only JSON and XML
    // can be found.
    if (kind.recognisesContent != nullptr && kind.recognisesContent(text, decoded)) return &kind;
  }
  return nullptr;
}

}  // namespace evaluation
