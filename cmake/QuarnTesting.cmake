include(GoogleTest)

# quarn_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PROPERTIES ...])
#
# One GoogleTest executable registered with ctest as a single test, so that
# suites which start servers or libobs run once per executable (libobs can be
# started only once per process). Every test is bounded in time.
function(quarn_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  quarn_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${ARG_LABELS}"
    ENVIRONMENT "QUARN_BUILD_DIR=${CMAKE_BINARY_DIR};QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    ${ARG_PROPERTIES})
endfunction()
