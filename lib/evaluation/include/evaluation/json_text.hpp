#pragma once
// JSON text as the platform's decoder reads it. That decoder is lenient inside strings: each
// byte that does not belong to a valid UTF-8 sequence reads as U+FFFD, and so does a \u
// escape of a surrogate that is not the first half of a valid pair. Boost.JSON refuses a
// lone surrogate escape and keeps invalid bytes as they are, so the text is rewritten first.

#include <optional>
#include <string>
#include <string_view>

namespace evaluation {

// `text` with the two replacements above made inside its strings (keys and values), or
// nothing when it needs none. Bytes outside strings are left to the parser to judge.
std::optional<std::string> withReplacementCharacters(std::string_view text);

}  // namespace evaluation
