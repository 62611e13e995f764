#pragma once
// {fmt} as the project uses it. Include this rather than <fmt/format.h>.
//
// Boost.URL hands out the parts of a URL as boost::core::string_view. {fmt} 9 formats it
// through its conversion to std::string_view; {fmt} 10 formats only the string types it
// knows and refuses it. Formatted here as that std::string_view, with either version.

#include <string_view>

#include <boost/core/detail/string_view.hpp>
#include <fmt/format.h>

template <>
struct fmt::formatter<boost::core::string_view> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(boost::core::string_view text, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
