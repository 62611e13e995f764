# The build identification (version, source revision, build date), compiled into one small
# translation unit (generated/build_info.cpp) that the daemon links: a new revision or
# another version recompiles that unit alone and relinks. A custom target regenerates it on
# every build and rewrites it only when the revision or the version changed.
#
# The version is the package's when one is given (debian/rules passes the Debian version,
# e.g. 1.0.0-1+deb12), else the release's with the build number.
set(OLVANE_PACKAGE_VERSION "" CACHE STRING "Version of the package being built (overrides the build number)")
if(OLVANE_PACKAGE_VERSION)
  set(OLVANE_VERSION "${OLVANE_PACKAGE_VERSION}")
else()
  set(OLVANE_VERSION "${PROJECT_VERSION}-${OLVANE_BUILD_NUMBER}")
endif()
set(OLVANE_BUILD_INFO_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(olvane_build_info_gen
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${OLVANE_BUILD_INFO_DIR}/build_info.cpp
    -DVERSION=${OLVANE_VERSION}
    -P ${CMAKE_SOURCE_DIR}/cmake/write_build_info.cmake
  BYPRODUCTS ${OLVANE_BUILD_INFO_DIR}/build_info.cpp
  COMMENT "Recording source revision and build date")
add_library(olvane_build_info STATIC ${OLVANE_BUILD_INFO_DIR}/build_info.cpp)
target_include_directories(olvane_build_info PUBLIC ${PROJECT_SOURCE_DIR}/tools/olvane-icap)
add_dependencies(olvane_build_info olvane_build_info_gen)
