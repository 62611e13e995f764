# Build speed: most of the compile time goes to generating code for Beast/Asio coroutine
# templates, which every source that uses a stream instantiates again.
#
# Unity builds: the sources of each target are compiled in batches as one translation
# unit, so shared headers are parsed and shared template instances generated once per
# batch, not once per source. This halves the build of the Beast-heavy targets. On by
# default so that a name clash between two sources' file-local helpers shows in every
# build; -DOLVANE_UNITY_BUILD=OFF gives one object per source for quick edit-compile turns.
# Not with the fuzz targets: each compiles the library sources it exercises and links the
# rest from the libraries' archives, which needs one archive member per source.
option(OLVANE_UNITY_BUILD "Compile each target's sources in unity batches" ON)
if(OLVANE_UNITY_BUILD AND NOT OLVANE_FUZZ)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
endif()

# mold links the many test programs faster than the default ld.bfd; used when installed.
find_program(OLVANE_MOLD mold)
if(OLVANE_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold)
endif()

# Compressed debug sections in the programs: the line tables' string table holds the
# mangled names of every Beast/Asio template instance, and each of the many test programs
# that link the same libraries carries its own copy. Compressing it makes a build tree 40 %
# of its size (a tight CI disk ran out before) for about a quarter of a second per link.
# gdb, addr2line and the sanitizers' symbolizer read compressed sections. Objects stay
# uncompressed: compressing them costs more compile time than the space is worth.
include(CheckLinkerFlag)
check_linker_flag(CXX LINKER:--compress-debug-sections=zlib OLVANE_HAS_LINK_COMPRESS)
if(OLVANE_HAS_LINK_COMPRESS)
  add_link_options(LINKER:--compress-debug-sections=zlib)
endif()

# Thin static archives: the libraries' archives name their objects instead of copying them,
# which saves a sixth of each build tree and the copying. Nothing installs them.
if(CMAKE_AR MATCHES "(^|/)(x86_64-linux-gnu-)?(gcc-)?ar$|llvm-ar")
  set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endif()

# ccache, when installed, reuses objects across build directories and clones: the
# scripts set CCACHE_BASEDIR to the source root so that paths inside a clone match.
find_program(OLVANE_CCACHE ccache)
if(OLVANE_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${OLVANE_CCACHE})
endif()
