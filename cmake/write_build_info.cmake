# Writes build_info.cpp: version, 40-hex source revision, ISO 8601 build date (the
# declarations are in tools/olvane-icap/build_identity.hpp).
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
string(REGEX MATCH "kSourceRevision\\[\\] = \"([0-9a-f]+)\"" _ "${previous}")
set(previous_revision "${CMAKE_MATCH_1}")
string(REGEX MATCH "kVersion\\[\\] = \"([^\"]*)\"" _ "${previous}")
# Rewritten only when something in it changes; a file of an earlier layout is rewritten too.
string(FIND "${previous}" "#include \"build_identity.hpp\"" layout)
if(previous_revision STREQUAL revision AND CMAKE_MATCH_1 STREQUAL VERSION AND NOT layout EQUAL -1)
  return()
endif()

string(TIMESTAMP build_date "%Y-%m-%dT%H:%M:%S+0000" UTC)
file(WRITE ${OUTPUT} "// Generated at build time; do not edit.
#include \"build_identity.hpp\"
namespace build_info {
namespace {
constexpr char kVersion[] = \"${VERSION}\";
constexpr char kSourceRevision[] = \"${revision}\";
constexpr char kBuildDate[] = \"${build_date}\";
}  // namespace
std::string_view Version() { return kVersion; }
std::string_view SourceRevision() { return kSourceRevision; }
std::string_view BuildDate() { return kBuildDate; }
}  // namespace build_info
")
