include(GoogleTest)

# Every test carries one kind label and the "needs" labels of what it starts
# or requires (tests/README.md explains them); the sanitizer runs select by
# these labels.
set(QUARN_TEST_KINDS unit integration fault soak)
set(QUARN_TEST_NEEDS libobs nginx peers ffmpeg node netns python timing)

# quarn_test_labels(<out-var> <kind> [needs...]): the label list, checked.
function(quarn_test_labels out kind)
  if(NOT kind IN_LIST QUARN_TEST_KINDS)
    message(FATAL_ERROR "test kind '${kind}' is none of: ${QUARN_TEST_KINDS}")
  endif()
  foreach(need ${ARGN})
    if(NOT need IN_LIST QUARN_TEST_NEEDS)
      message(FATAL_ERROR "test need '${need}' is none of: ${QUARN_TEST_NEEDS}")
    endif()
  endforeach()
  set(${out} ${kind} ${ARGN} PARENT_SCOPE)
endfunction()

# quarn_add_test(<name> SOURCES ... KIND <kind> [NEEDS ...] [LIBS ...] [TIMEOUT s]
#                [PROPERTIES ...])
#
# One GoogleTest executable registered with ctest as a single test, so that
# suites which start servers or libobs run once per executable (libobs can be
# started only once per process). Every test is bounded in time.
function(quarn_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;KIND" "SOURCES;LIBS;NEEDS;PROPERTIES" ${ARGN})
  quarn_test_labels(_labels "${ARG_KIND}" ${ARG_NEEDS})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBS})
  # Shared helpers are included from the tree's root ("tests/support/...").
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  quarn_warnings(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${_labels}"
    ENVIRONMENT "QUARN_BUILD_DIR=${CMAKE_BINARY_DIR};QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
    ${ARG_PROPERTIES})
endfunction()

# quarn_add_test_run(<name> COMMAND ... KIND <kind> [NEEDS ...] [TIMEOUT s]
#                    [ENVIRONMENT ...]): another run of a program (a second
# environment, a filter, a script) registered with its labels.
function(quarn_add_test_run name)
  cmake_parse_arguments(ARG "" "TIMEOUT;KIND;WORKING_DIRECTORY" "COMMAND;NEEDS;ENVIRONMENT" ${ARGN})
  quarn_test_labels(_labels "${ARG_KIND}" ${ARG_NEEDS})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ARG_WORKING_DIRECTORY)
    add_test(NAME ${name} COMMAND ${ARG_COMMAND} WORKING_DIRECTORY ${ARG_WORKING_DIRECTORY})
  else()
    add_test(NAME ${name} COMMAND ${ARG_COMMAND})
  endif()
  set_tests_properties(${name} PROPERTIES
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${_labels}"
    ENVIRONMENT "QUARN_BUILD_DIR=${CMAKE_BINARY_DIR};QUARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENVIRONMENT}")
endfunction()
