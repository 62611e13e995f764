# Read by cpack before it packages. Without dpkg-shlibdeps CPack would quietly make a
# package that depends only on the names listed by hand, and the daemon would not start
# on a host that lacks its libraries: packaging fails instead.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
  find_program(OLVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT OLVANE_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps is missing (package dpkg-dev): the package's library dependencies cannot be found")
  endif()
endif()
