# The build identification (version, source revision, build date) is fixed when the
# program is built. A custom target regenerates the header on every build, rewriting
# it only when the revision changed, so rebuilds stay incremental.
set(OLVANE_VERSION "${PROJECT_VERSION}-${OLVANE_BUILD_NUMBER}")
set(OLVANE_BUILD_INFO_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(olvane_build_info_gen ALL
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${OLVANE_BUILD_INFO_DIR}/build_info.hpp
    -DVERSION=${OLVANE_VERSION}
    -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${OLVANE_BUILD_INFO_DIR}/build_info.hpp
  COMMENT "Recording source revision and build date")
add_library(olvane_build_info INTERFACE)
target_include_directories(olvane_build_info INTERFACE ${OLVANE_BUILD_INFO_DIR})
add_dependencies(olvane_build_info olvane_build_info_gen)
