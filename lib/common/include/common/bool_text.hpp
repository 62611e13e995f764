#pragma once
// The boolean spellings accepted wherever a text stands for a boolean (settings values,
// "-switch=value" on the command line): 1 t T TRUE true True / 0 f F FALSE false False.

#include <optional>
#include <string_view>

namespace common {

inline std::optional<bool> ParseBoolText(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

}  // namespace common
