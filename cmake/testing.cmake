include(GoogleTest)

# olvane_add_unit_test(<name> SOURCES <files...> LIBS <targets...>)
# A GoogleTest binary whose cases register with CTest under the label "unit".
function(olvane_add_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main olvane_warnings)
  # Header-only helpers of tests/support (captured_stderr.hpp) need no library.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} PROPERTIES LABELS unit DISCOVERY_TIMEOUT 30)
endfunction()

# olvane_add_real_test(<name> LABEL <integration|e2e> SOURCES <files...> LIBS <targets...>)
# A GoogleTest binary that drives real processes (daemon, simulator, Squid).
# It runs serially: the cases share the fixed paths inside their own mount namespaces
# and the loopback ports of the real peers.
function(olvane_add_real_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main olvane_warnings)
  target_compile_definitions(${name} PRIVATE
    OLVANE_BINARY_DIR="${CMAKE_BINARY_DIR}" OLVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS ${T_LABEL} RUN_SERIAL TRUE DISCOVERY_TIMEOUT 30)
endfunction()
