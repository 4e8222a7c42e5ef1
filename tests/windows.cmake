# The tests of the Windows build: cross-built with the modules' own code and
# run under wine64 (tools/run-wine-tests.sh). They need no libobs host: where
# the send path calls libobs's utilities, they link the libobs stand-in
# (standins/libobs); the servers they talk to run on the Linux side.
if(NOT QUARN_WINDOWS_TESTS)
  message(STATUS "No googletest among the Windows dependencies: no Windows tests")
  return()
endif()
# Each program runs through Wine (tools/run-wine-tests.sh sets it up).
set(QUARN_WINDOWS_TEST_LIBS quarn_libobs_standin ws2_32)

add_subdirectory(platform_net)
