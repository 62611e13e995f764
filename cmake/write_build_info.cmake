# Writes build_info.hpp: version, 40-hex source revision, ISO 8601 build date.
execute_process(
  COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE git_result ERROR_QUIET)
if(NOT git_result EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  # Outside a git checkout (a source tarball) the revision is unknown; keep its width.
  set(revision "0000000000000000000000000000000000000000")
endif()

set(previous "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
string(REGEX MATCH "kSourceRevision = \"([0-9a-f]+)\"" _ "${previous}")
if(CMAKE_MATCH_1 STREQUAL revision AND previous MATCHES "kVersion = \"${VERSION}\"")
  return()
endif()

string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%S+0000" UTC)
file(WRITE ${OUTPUT} "// Generated at build time; do not edit.
#pragma once
namespace build_info {
inline constexpr const char* kVersion = \"${VERSION}\";
inline constexpr const char* kSourceRevision = \"${revision}\";
inline constexpr const char* kBuildDate = \"${build_date}\";
}
")
