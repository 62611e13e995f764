#pragma once
// The build's identification, defined in one generated unit (cmake/build_info.cmake) so that
// a new revision or package version recompiles nothing else.

#include <string_view>

namespace build_info {

// "1.0.0-1+deb12" for a Debian package, "1.0.0-<build number>" otherwise.
std::string_view Version();
// 40 hex digits; zeros outside a git checkout.
std::string_view SourceRevision();
// ISO 8601, UTC.
std::string_view BuildDate();

}  // namespace build_info
