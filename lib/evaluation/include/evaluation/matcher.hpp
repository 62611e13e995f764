#pragma once
// Verifies that a placeholder found in a request body stands in the password field that
// the web service's record names, reading the body as the content kind its content type
// names. A body without content type is recognised as JSON or XML by its content.

#include <string_view>

#include "evaluation/content_kinds.hpp"

namespace evaluation {

// The kind the body was read as when the placeholder stands in the password field
// `property`, or when `property` is empty and the body was recognised; null otherwise.
const ContentKind* matchPlaceholder(std::string_view contentType, std::string_view body, std::string_view property,
                                    std::string_view placeholder);

}  // namespace evaluation
