# Libraries found once for the whole tree. libobs and the FFmpeg libraries are
# included as system headers so that their warnings never fail our build.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(LIBOBS REQUIRED IMPORTED_TARGET libobs>=29)
# Mark libobs headers as system headers.
set_target_properties(PkgConfig::LIBOBS PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${LIBOBS_INCLUDE_DIRS}")

pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET
  libavcodec libavformat libavutil libswscale libswresample)
set_target_properties(PkgConfig::FFMPEG PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${FFMPEG_INCLUDE_DIRS}")

pkg_check_modules(X265 REQUIRED IMPORTED_TARGET x265)
pkg_check_modules(LIBMFX REQUIRED IMPORTED_TARGET libmfx)
set_target_properties(PkgConfig::LIBMFX PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${LIBMFX_INCLUDE_DIRS}")
# The VA display real Intel runtimes on Linux take from the application.
if(NOT WIN32)
  pkg_check_modules(LIBVA REQUIRED IMPORTED_TARGET libva libva-drm)
endif()

# Debian ships mbedTLS 2.28 without pkg-config files.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(quarn_mbedtls INTERFACE)
target_include_directories(quarn_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(quarn_mbedtls INTERFACE
  ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})
add_library(Quarn::mbedtls ALIAS quarn_mbedtls)

find_package(GTest REQUIRED)
find_package(benchmark QUIET)
