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
add_subdirectory(publish)

# The codec, URL, log and FLV tests of the Linux build, unchanged.
function(quarn_add_windows_test name)
  cmake_parse_arguments(ARG "" "KIND" "SOURCES;NEEDS" ${ARGN})
  if(NOT ARG_KIND)
    set(ARG_KIND unit)
  endif()
  quarn_add_test(${name} SOURCES ${ARG_SOURCES}
    LIBS quarn_rtmp_output_core ${QUARN_WINDOWS_TEST_LIBS}
    KIND ${ARG_KIND} NEEDS ${ARG_NEEDS} TIMEOUT 60)
endfunction()
quarn_add_windows_test(amf_codec_test SOURCES
  amf/amf_write_test.cpp amf/amf_encode_test.cpp amf/amf_decode_test.cpp
  amf/amf3_decode_test.cpp amf/amf_object_test.cpp)
quarn_add_windows_test(rtmp_session_test SOURCES rtmp_session/url_test.cpp rtmp_session/log_test.cpp)
quarn_add_windows_test(flv_mux_test SOURCES flv/flv_mux_test.cpp)

# The RTMP client against peers of the test's own (the wire helpers on the
# socket layer): chunk stream, hostile input, commands, RC4 and writes.
add_library(quarn_test_wire STATIC support/wire.cpp ${PROJECT_SOURCE_DIR}/tools/support/amf0_reader.cpp)
target_include_directories(quarn_test_wire PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(quarn_test_wire PUBLIC quarn_rtmp_output_core GTest::gtest)
quarn_warnings(quarn_test_wire)
quarn_add_windows_test(rtmp_client_test SOURCES
  rtmp_client/chunk_stream_test.cpp rtmp_client/untrusted_input_test.cpp
  rtmp_client/commands_test.cpp rtmp_client/write_test.cpp)
target_link_libraries(rtmp_client_test PRIVATE quarn_test_wire)

# RTMPS against the ROOT store (the test CA is added to it for the test).
quarn_add_windows_test(tls_roots_wine_test SOURCES rtmp_client/tls_roots_wine_test.cpp
  KIND integration NEEDS peers)
target_link_libraries(tls_roots_wine_test PRIVATE crypt32)

# The libobs stand-in itself: utilities as libobs's, null-object answers.
quarn_add_windows_test(libobs_standin_wine_test SOURCES standins/libobs_standin_wine_test.cpp)
